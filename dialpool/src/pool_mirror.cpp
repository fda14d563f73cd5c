/*
 * Keeps an in-memory copy of the whole pool that is exact only between a completed seed and the
 * next loss of either link. start() wires the subscriber link's up and down callbacks, and
 * others(true) subscribes. The "subscribe" confirmation triggers seed(), which reads KEY and
 * KEY:hosts on the command link while incoming messages are buffered in heard_. The answer is
 * merged with those messages, this controller's own hosts and the fleet filter, and replaces the
 * mirror. After that, each message is applied directly through own(). lost() clears all of this
 * and bumps seedRound_, so a read still in flight is ignored.
 */
#include "pool_mirror.h"

#include <unordered_map>

#include "records.h"

namespace dialpool {

PoolMirror::PoolMirror(asio::io_context& io, const RedisUrl& url, RedisLink& commands, std::string key,
                       std::string owner, OwnHosts ownHosts, InFleet inFleet)
    : io_(io),
      subscriber_(io, url),
      commands_(commands),
      key_(std::move(key)),
      channel_(key_ + ":pool"),
      owner_(std::move(owner)),
      ownHosts_(std::move(ownHosts)),
      inFleet_(std::move(inFleet)),
      seedRetry_(io) {}

void PoolMirror::start() {
    // After a reconnect the subscription is renewed only while other writers are present; the seed
    // follows from the subscribe confirmation.
    subscriber_.onUp = [this] {
        if (wanted_) subscribe();
    };
    // Any drop of the subscriber link means messages may have been missed, so the mirror stops
    // being exact until a new seed.
    subscriber_.onDown = [this](const std::string&, double) {
        subscribed_ = false;
        lost();
    };
    subscriber_.start();
}

void PoolMirror::subscribe() {
    subscriber_.subscribe(
        channel_, [this](std::string_view text) { return isOwnMessage(text, owner_); },
        [this](RedisValue& push) { pushed(push); });
}

void PoolMirror::others(bool present) {
    // A repeated call with the same value, or any call after stop(), changes nothing.
    if (present == wanted_ || stopping_) return;
    wanted_ = present;
    if (present) {
        if (subscriber_.up()) subscribe();
        return;
    }
    // Alone, nothing keeps the mirror current, so it stops being exact and the subscription ends.
    subscribed_ = false;
    lost();
    subscriber_.unsubscribe();
}

void PoolMirror::stop() {
    stopping_ = true;
    lost();
    subscriber_.stop();
}

void PoolMirror::lost() {
    exact_ = false;
    seeding_ = false;
    heard_.clear();
    // Bumping the round makes a seed reply still in flight return without touching the mirror.
    ++seedRound_;
    seedRetry_.cancel();
}

void PoolMirror::own(const std::string& name, const std::string& proxy, const std::string& region) {
    if (proxy.empty()) mirror_.erase(name);
    else mirror_.set(name, proxy, region);
}

void PoolMirror::pushed(RedisValue& push) {
    // A push is an array such as [kind, channel, payload]; anything shorter is ignored.
    if (stopping_ || push.type != RedisValue::Type::array || push.elements.size() < 3) return;
    const std::string& kind = push.elements[0].str;
    if (kind == "subscribe") {
        subscribed_ = true;
        return seed();
    }
    if (kind != "message") return;
    std::string& text = push.elements[2].str;
    // During a seed, messages are buffered so they can be replayed on top of a snapshot that may
    // be older than them.
    if (seeding_) return heard_.push_back(std::move(text));
    // Messages before the first completed seed are dropped; the seed's read covers them.
    if (!exact_) return;
    if (auto message = parsePoolMessage(text))
        for (const PoolChange& c : message->changes) own(c.name, c.proxy, c.region);
}

// Subscribed first, then HGETALL: whatever changes after the read is heard.
void PoolMirror::seed() {
    // Needs a confirmed subscription, so no change between the read and the subscribe can be
    // missed; only one seed runs at a time.
    if (stopping_ || !subscribed_ || !commands_.up() || seeding_ || exact_) return;
    seeding_ = true;
    heard_.clear();
    const std::uint64_t round = ++seedRound_;
    commands_.pipeline({{"HGETALL", key_}, {"HGETALL", key_ + ":hosts"}}, [this, round](bool ok,
                                                                                     std::vector<RedisValue>& replies) {
        // A reply from before a lost() or stop(), or for a seed already cancelled, is ignored.
        if (round != seedRound_ || !seeding_ || stopping_) return;
        seeding_ = false;
        // On failure the buffered messages are dropped and the seed is retried after one second;
        // lost() cancels that timer.
        if (!ok || replies.size() < 2 || replies[0].type != RedisValue::Type::array) {
            heard_.clear();
            seedRetry_.expires_after(std::chrono::seconds(1));
            seedRetry_.async_wait([this](const asio::error_code& ec) {
                if (!ec) seed();
            });
            return;
        }
        PoolEntries entries;
        std::vector<RedisValue>& flat = replies[0].elements;
        for (std::size_t k = 0; k + 1 < flat.size(); k += 2)
            entries[std::move(flat[k].str)] = std::move(flat[k + 1].str);
        // Regions from the records, then from the messages heard since.
        std::unordered_map<std::string, std::string> regions;
        for (std::size_t k = 0; k + 1 < replies[1].elements.size(); k += 2)
            if (auto record = parseRecord(replies[1].elements[k + 1].str))
                regions[replies[1].elements[k].str] = std::move(record->region);
        for (const std::string& text : heard_)
            if (!isOwnMessage(text, owner_))
                if (auto message = parsePoolMessage(text))
                    for (PoolChange& c : message->changes)
                        if (!c.proxy.empty()) regions[c.name] = std::move(c.region);
        // The buffered messages are applied to the snapshot only after their regions were taken
        // above, because seedPool consumes neither.
        entries = seedPool(std::move(entries), heard_, owner_);
        heard_.clear();
        // This controller's hosts as it knows them now (its own messages are
        // not replayed), and nothing the rewrite clears as not in the fleet.
        for (PoolEntry& e : ownHosts_()) {
            if (e.proxy.empty()) {
                entries.erase(e.name);
            } else {
                entries[e.name] = e.proxy;
                regions[e.name] = std::move(e.region);
            }
        }
        std::vector<PoolEntry> items;
        items.reserve(entries.size());
        for (auto& [name, proxy] : entries) {
            // Names outside the fleet are left out; a name with no known region gets "".
            if (!inFleet_(name)) continue;
            auto region = regions.find(name);
            items.push_back({name, std::move(proxy), region == regions.end() ? "" : std::move(region->second)});
        }
        mirror_.replace(std::move(items));
        exact_ = true;
    });
}

}  // namespace dialpool
