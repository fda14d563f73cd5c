/*
 * Turns the count of live controllers into each controller's take or release of host leases, and
 * decides how a freshly taken host is treated from what its previous holder left. It also builds
 * the Redis commands that heartbeat, renew, acquire and release leases, with readers for their
 * replies. A lease is the key KEY:lease:NAME holding the owner id, and each script compares that
 * value before extending or deleting it. Script replies name 1-based KEYS positions, which
 * Positions turns into 0-based indexes, dropping any that are out of range or repeated.
 */
#include "leases.h"

#include <algorithm>

#include "decisions.h"

namespace dialpool {

std::size_t leaseShare(std::size_t fleet, std::size_t controllers) {
    if (controllers == 0) return fleet;
    // Rounds up: 10 hosts among 3 controllers gives (10 + 2) / 3 = 4 each, so the shares cover the
    // whole fleet.
    return (fleet + controllers - 1) / controllers;
}

LeasePlan planLeases(std::size_t held, std::size_t fleet, std::size_t controllers) {
    LeasePlan plan;
    const std::size_t share = leaseShare(fleet, controllers);
    // Fleet 10, 3 controllers, held 1 gives take 3. Holding exactly share + 1 does nothing: with
    // share 4, held 5 stays and held 6 releases 2.
    if (held < share) plan.take = std::min(share, fleet) - held;
    else if (held > share + 1) plan.release = held - share;
    return plan;
}

TakeOver takeOver(const TakenRecord& record, bool fresh, double nowUnix, const PoolConfig& pool, double draw) {
    TakeOver t;
    t.dueUnix = nowUnix;
    // A time ahead of this clock (another clock far ahead, a broken record)
    // counts as now: it must not hold the host back for longer than one
    // interval or one timeout.
    const double published = std::min(record.published, nowUnix);
    const double lastRedial = std::min(record.lastRedial, nowUnix);
    const bool live = record.state == "live" || record.state == "repeat";
    // Kept only when the hash shows the very address the record published; a record with no hash
    // entry, or with another address there, falls through to withdrawal.
    if (!fresh && live && published > 0 && !record.proxy.empty() && record.inHash == record.proxy) {
        t.keepPublished = true;
        t.dueUnix = std::max(nowUnix, published + intervalSeconds(pool, draw));
        return t;
    }
    // The hash entry, if any, goes at once. With state redialling, lastRedial 100, timeout 30 and
    // now 110, dueUnix becomes max(110, 100 + 30 + 1) = 131.
    t.withdraw = !record.inHash.empty();
    // A request under way may still run on the machine: none is sent before
    // it would have timed out (a draining one goes out `drain` later).
    if (record.state == "redialling" && lastRedial > 0)
        t.dueUnix = std::max(nowUnix, lastRedial + pool.timeout + kClockSlack);
    else if (record.state == "draining" && lastRedial > 0)
        t.dueUnix = std::max(nowUnix, lastRedial + pool.drain + pool.timeout + kClockSlack);
    return t;
}

LeaseKeys::LeaseKeys(const std::string& key, std::string owner_)
    : leasePrefix(key + ":lease:"),
      owners(key + ":owners"),
      demands(key + ":demand:" + owner_),
      live(key),
      records(key + ":hosts"),
      owner(std::move(owner_)) {}

namespace {

std::string millis(double seconds) { return std::to_string(static_cast<long long>(seconds * 1000)); }

RedisCommand script(const char* body, const LeaseKeys& keys, const std::vector<std::string>& names) {
    // EVAL BODY N, then the N lease keys, then the owner as ARGV[1]; callers append the rest of
    // ARGV after it.
    RedisCommand command{"EVAL", body, std::to_string(names.size())};
    command.reserve(names.size() + 8);
    for (const std::string& name : names) command.push_back(keys.lease(name));
    command.push_back(keys.owner);
    return command;
}

// The scripts answer 1-based positions into their KEYS. One out of range,
// or named again, is skipped: a lease taken twice would be handed back as
// unwanted while still driven.
class Positions {
public:
    explicit Positions(std::size_t count) : seen_(count, false) {}
    std::optional<std::size_t> read(const RedisValue& p) {
        if (p.type != RedisValue::Type::integer || p.integer < 1 ||
            static_cast<unsigned long long>(p.integer) > seen_.size())
            return std::nullopt;
        const auto at = static_cast<std::size_t>(p.integer - 1);
        if (seen_[at]) return std::nullopt;
        seen_[at] = true;
        return at;
    }

private:
    std::vector<bool> seen_;
};

}  // namespace

Pipeline tickPipeline(const LeaseKeys& keys, long long nowMs, double ttl, int maxDemands,
                      const std::vector<std::string>& renew) {
    // ZADD refreshes this owner's heartbeat with score nowMs. The exclusive "(" bound then removes
    // owners last seen more than ttl ago (nowMs 100000 and ttl 15 give "(85000"). ZCARD counts the
    // owners left, and LPOP takes up to maxDemands forwarded redials.
    Pipeline out = {
        {"ZADD", keys.owners, std::to_string(nowMs), keys.owner},
        {"ZREMRANGEBYSCORE", keys.owners, "-inf", "(" + std::to_string(nowMs - static_cast<long long>(ttl * 1000))},
        {"ZCARD", keys.owners},
        {"LPOP", keys.demands, std::to_string(maxDemands)}};
    if (!renew.empty()) out.push_back(renewCommand(keys, renew, ttl, false));
    return out;
}

std::optional<TickReply> readTick(const std::vector<RedisValue>& replies, std::size_t renewing) {
    // Exactly four replies, or five when a renewal was sent; anything else is not this pipeline's
    // answer.
    if (replies.size() < 4 || replies.size() != 4 + (renewing ? 1 : 0)) return std::nullopt;
    TickReply tick;
    tick.controllers = static_cast<std::size_t>(std::max(1LL, replies[2].integer));
    for (const RedisValue& entry : replies[3].elements) {
        // Each entry is "NAME\tREASON"; without a tab the whole entry is the name and the reason
        // is "api".
        const std::size_t tab = entry.str.find('\t');
        tick.demands.emplace_back(entry.str.substr(0, tab),
                                  tab == std::string::npos ? std::string("api") : entry.str.substr(tab + 1));
    }
    if (renewing) {
        tick.renewed = true;
        // An error reply from the script leaves `lost` empty and is reported through renewError
        // instead.
        if (replies[4].type == RedisValue::Type::error) tick.renewError = replies[4].str;
        else tick.lost = readRenew(replies[4], renewing);
    }
    return tick;
}

RedisCommand renewCommand(const LeaseKeys& keys, const std::vector<std::string>& names, double ttl, bool reclaim) {
    RedisCommand command = script(kRenewScript, keys, names);
    command.push_back(millis(ttl));
    command.push_back(reclaim ? "1" : "0");
    return command;
}

std::vector<LostLease> readRenew(const RedisValue& reply, std::size_t renewing) {
    std::vector<LostLease> out;
    Positions once(renewing);
    const std::vector<RedisValue>& flat = reply.elements;
    for (std::size_t k = 0; k + 1 < flat.size(); k += 2)
        if (auto at = once.read(flat[k])) out.push_back({*at, flat[k + 1].str});
    return out;
}

RedisCommand acquireCommand(const LeaseKeys& keys, const std::vector<std::string>& names, double ttl,
                            std::size_t max) {
    RedisCommand command = script(kAcquireScript, keys, names);
    command.push_back(millis(ttl));
    command.push_back(std::to_string(max));
    command.push_back(keys.live);
    command.push_back(keys.records);
    // ARGV runs owner, ttl, max, KEY, KEY:hosts, then the names from ARGV[6] on, so the script
    // finds the host name of KEYS[i] at ARGV[5 + i].
    command.insert(command.end(), names.begin(), names.end());
    return command;
}

std::vector<TakenLease> readAcquire(const RedisValue& reply, std::size_t tried) {
    std::vector<TakenLease> out;
    Positions once(tried);
    const std::vector<RedisValue>& flat = reply.elements;
    // Triples of (position, record from KEY:hosts, entry from KEY), in the order the script
    // appends them.
    for (std::size_t k = 0; k + 2 < flat.size(); k += 3)
        if (auto at = once.read(flat[k])) out.push_back({*at, flat[k + 1].str, flat[k + 2].str});
    return out;
}

RedisCommand releaseCommand(const LeaseKeys& keys, const std::vector<std::string>& names) {
    return script(kReleaseScript, keys, names);
}

Pipeline leavePipeline(const LeaseKeys& keys, const std::vector<std::string>& held) {
    Pipeline out;
    if (!held.empty()) out.push_back(releaseCommand(keys, held));
    out.push_back({"ZREM", keys.owners, keys.owner});
    return out;
}

// A lease holding the owner gets its ttl back, and a missing one is set again only with reclaim.
// Anything else, a missing lease without reclaim included, is reported with its holder or ''.
const char* const kRenewScript = R"lua(-- lease_renew
local lost = {}
for i, k in ipairs(KEYS) do
  local v = redis.call('GET', k)
  if v == ARGV[1] then
    redis.call('PEXPIRE', k, ARGV[2])
  elseif v == false and ARGV[3] == '1' then
    redis.call('SET', k, ARGV[1], 'PX', ARGV[2])
  else
    lost[#lost + 1] = i
    lost[#lost + 1] = v or ''
  end
end
return lost
)lua";

// SET NX takes only free keys, and the loop stops once `max` are taken, so the keys after that are
// not tried.
const char* const kAcquireScript = R"lua(-- lease_acquire
local got = {}
local max = tonumber(ARGV[3])
local taken = 0
for i, k in ipairs(KEYS) do
  if taken >= max then break end
  if redis.call('SET', k, ARGV[1], 'NX', 'PX', ARGV[2]) then
    local name = ARGV[5 + i]
    taken = taken + 1
    got[#got + 1] = i
    got[#got + 1] = redis.call('HGET', ARGV[5], name) or ''
    got[#got + 1] = redis.call('HGET', ARGV[4], name) or ''
  end
end
return got
)lua";

// GET and DEL run inside one script, so a lease another owner holds is left alone; the reply is
// the count deleted.
const char* const kReleaseScript = R"lua(-- lease_release
local n = 0
for _, k in ipairs(KEYS) do
  if redis.call('GET', k) == ARGV[1] then
    redis.call('DEL', k)
    n = n + 1
  end
end
return n
)lua";

}  // namespace dialpool
