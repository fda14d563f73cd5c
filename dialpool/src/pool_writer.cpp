/*
 * Turns each decided change of a host into local state updates and a lease-fenced Redis pipeline.
 * Each public verb first updates live_ and the mirror through setLocal. It then builds a pipeline
 * from the pool_commands builders and hands it to send(). send() reads the script's reply at
 * replies[0] as written, refused or failed, and reports lost leases through onLeaseLost. Sightings
 * and events that did not reach Redis collect in unsent_ through keepUnsent and go out with the
 * next rewrite(), which also clears names outside the fleet. Without a link, send() calls back at
 * once with notSent.
 */
#include "pool_writer.h"

#include <algorithm>

#include "pool_mirror.h"
#include "redis_link.h"

namespace dialpool {

namespace {

// Continuation for writes whose outcome the caller does not act on; refusals still reach
// onLeaseLost inside send().
void ignore(const WriteResult&, std::vector<RedisValue>&) {}

}  // namespace

PoolWriter::PoolWriter(RedisLink* redis, PoolMirror* mirror, const std::string& key, std::string owner)
    : redis_(redis), mirror_(mirror), keys_(key, std::move(owner)) {}

bool PoolWriter::redisUp() const { return redis_ && redis_->up(); }

// The live set and the mirror change when the change is decided, before
// Redis has it: a withdrawn address is never handed out from here.
void PoolWriter::setLocal(const std::string& name, const std::string& proxy, const std::string& region) {
    if (proxy.empty()) live_.erase(name);
    else live_.set(name, proxy, region);
    if (mirror_) mirror_->own(name, proxy, region);
}

void PoolWriter::send(Pipeline commands, std::vector<std::string> hosts, Written then) {
    // Without a link, `then` runs at once with a default (notSent) result and no replies.
    if (!redisUp()) {
        std::vector<RedisValue> none;
        return then(WriteResult{}, none);
    }
    redis_->pipeline(std::move(commands), [this, hosts = std::move(hosts), then = std::move(then)](
                                              bool ok, std::vector<RedisValue>& replies) {
        WriteResult result;
        // A failed or empty pipeline keeps the default notSent kind.
        if (!ok || replies.empty()) return then(result, replies);
        const RedisValue& script = replies[0];
        // The script is the pipeline's first command; an error reply from it, such as NOSCRIPT,
        // makes the whole write failed.
        if (script.type == RedisValue::Type::error) {
            result.kind = WriteResult::Kind::failed;
            result.detail = script.str;
            return then(result, replies);
        }
        std::vector<std::pair<std::string, std::string>> lost;
        // Each refusal's position indexes `hosts`, so callers must list the names in the order the
        // pipeline wrote them. For example, hosts {a, b} with position 1 refused gives (b,
        // holder).
        for (const Refusal& r : readPoolWrite(script, hosts.size())) lost.emplace_back(hosts[r.position], r.holder);
        if (!lost.empty()) {
            // detail carries only the first refused host's holder; the full list goes to
            // onLeaseLost.
            result.kind = WriteResult::Kind::refused;
            result.detail = lost.front().second;
            if (onLeaseLost) onLeaseLost(lost);
            return then(result, replies);
        }
        result.kind = WriteResult::Kind::written;
        // The write counts as written, but onWritten fires only when no reply in the pipeline, not
        // just the script's, was an error.
        const bool clean = std::none_of(replies.begin(), replies.end(),
                                        [](const RedisValue& v) { return v.type == RedisValue::Type::error; });
        if (clean && onWritten) onWritten();
        then(result, replies);
    });
}

// Appends, so history from several unsent writes accumulates in order until rewrite() takes it.
void PoolWriter::keepUnsent(History history) {
    for (auto& s : history.sightings) unsent_.sightings.push_back(std::move(s));
    for (auto& e : history.events) unsent_.events.push_back(std::move(e));
}

void PoolWriter::loadScripts() {
    // The reply is ignored.
    if (redisUp()) redis_->pipeline({loadPoolWrite()}, [](bool, std::vector<RedisValue>&) {});
}

void PoolWriter::withdraw(const HostRecord& record, std::function<void(const WriteResult&)> sent) {
    setLocal(record.name, "", "");
    // A lost link withdraws it too: the hash is rewritten when it is back.
    send(withdrawPipeline(keys_, record), {record.name},
         [sent = std::move(sent)](const WriteResult& result, std::vector<RedisValue>&) { sent(result); });
}

void PoolWriter::lookUp(const std::string& ip, std::function<void(std::optional<Sighting>)> done) {
    if (!redisUp()) return done(std::nullopt);
    // A missing field, a non-string reply or a failed pipeline all give nullopt.
    redis_->pipeline({{"HGET", keys_.seen, ip}}, [done = std::move(done)](bool ok, std::vector<RedisValue>& replies) {
        std::optional<Sighting> seen;
        if (ok && !replies.empty() && replies[0].type == RedisValue::Type::string) seen = parseSighting(replies[0].str);
        done(seen);
    });
}

void PoolWriter::publish(const HostRecord& record, const std::string& ip, const Sighting& sighting,
                         const RedialEvent& event, std::function<void(const WriteResult&)> done) {
    // A record without a proxy leaves the local live set and mirror unchanged here.
    if (!record.proxy.empty()) setLocal(record.name, record.proxy, record.region);
    send(publishPipeline(keys_, record, ip, sighting, event), {record.name},
         [this, ip, sighting, event, done = std::move(done)](const WriteResult& result, std::vector<RedisValue>&) {
             // Only notSent and failed keep the history for the rewrite; a refused write drops it.
             if (result.kind == WriteResult::Kind::notSent || result.kind == WriteResult::Kind::failed)
                 keepUnsent(History{{{ip, sighting}}, {event}});
             done(result);
         });
}

void PoolWriter::recordFailure(const HostRecord& record, const RedialEvent& event) {
    // Only the live set loses the name; the mirror is not touched here.
    live_.erase(record.name);
    send(failurePipeline(keys_, record, event), {record.name},
         [this, event](const WriteResult& result, std::vector<RedisValue>&) {
             if (result.kind == WriteResult::Kind::notSent || result.kind == WriteResult::Kind::failed)
                 keepUnsent(History{{}, {event}});
         });
}

void PoolWriter::rewrite(const std::vector<HostRecord>& held, std::function<bool(const std::string&)> inFleet,
                         std::function<void(std::vector<std::string>, std::size_t, std::size_t)> done) {
    for (const HostRecord& r : held) setLocal(r.name, r.proxy, r.region);
    // unsent_ is emptied so history arriving during this rewrite collects afresh; if the rewrite
    // is not written, the callback appends this copy back.
    History history = std::move(unsent_);
    unsent_ = History{};
    // With nothing held and no history there is no script command, so the pipeline bypasses
    // send(): there are no refusals to read, and an ok pipeline counts as written.
    const bool script = !held.empty() || !history.sightings.empty() || !history.events.empty();
    Pipeline commands = rewritePipeline(keys_, held, history);
    std::vector<std::string> hosts;
    for (const HostRecord& r : held) hosts.push_back(r.name);
    Written then = [this, history, inFleet = std::move(inFleet), done = std::move(done)](
                       const WriteResult& result, std::vector<RedisValue>& replies) {
        // Anything but written requeues the history here, including refused, unlike publish().
        if (result.kind != WriteResult::Kind::written) keepUnsent(history);
        if (replies.size() < 2) return;
        // The last two replies are the names in KEY and in KEY:hosts.
        std::vector<std::string> stale, unpublish, records;
        // The pipeline must end with the two name reads. KEY names go to unpublish and KEY:hosts
        // names to records, while stale gets each name once. For example, "x" in both gives
        // unpublish {x}, records {x} and stale {x}.
        for (std::size_t k : {replies.size() - 2, replies.size() - 1})
            for (const RedisValue& name : replies[k].elements) {
                if (inFleet(name.str)) continue;
                (k == replies.size() - 2 ? unpublish : records).push_back(name.str);
                if (std::find(stale.begin(), stale.end(), name.str) == stale.end()) stale.push_back(name.str);
            }
        for (const std::string& name : unpublish) setLocal(name, "", "");
        Pipeline clear = clearPipeline(keys_, unpublish, records);
        // The clearing pipeline is not fenced by a lease and its reply is ignored.
        if (!clear.empty() && redisUp()) redis_->pipeline(std::move(clear), [](bool, std::vector<RedisValue>&) {});
        const bool sent = result.kind == WriteResult::Kind::written;
        // Late history is counted only when the rewrite was written; otherwise both counts are 0.
        done(std::move(stale), sent ? history.sightings.size() : 0, sent ? history.events.size() : 0);
    };
    if (script) return send(std::move(commands), std::move(hosts), std::move(then));
    if (!redisUp()) return;
    redis_->pipeline(std::move(commands), [then = std::move(then)](bool ok, std::vector<RedisValue>& replies) {
        WriteResult result;
        if (ok) result.kind = WriteResult::Kind::written;
        then(result, replies);
    });
}

void PoolWriter::remove(const std::vector<std::string>& held, const std::vector<std::string>& local) {
    // `local` names only leave this controller's memory; only `held` names are written to Redis
    // below.
    for (const std::string& name : local) setLocal(name, "", "");
    for (const std::string& name : held) setLocal(name, "", "");
    if (!held.empty()) send(removePipeline(keys_, held), held, ignore);
}

void PoolWriter::adopt(const std::vector<HostRecord>& records, const std::vector<std::string>& withdraw) {
    for (const HostRecord& r : records)
        if (!r.proxy.empty()) setLocal(r.name, r.proxy, r.region);
    for (const std::string& name : withdraw) setLocal(name, "", "");
    std::vector<std::string> hosts;
    for (const HostRecord& r : records) hosts.push_back(r.name);
    send(adoptPipeline(keys_, withdraw, records), std::move(hosts), ignore);
}

// The mirror keeps its entry, and Redis is left to the new holder.
void PoolWriter::forget(const std::string& name) { live_.erase(name); }

void PoolWriter::prune(double cutoffUnix) {
    if (!redisUp()) return;
    constexpr int kBatch = 1000;
    // Two round trips: the first reply lists the IPs of up to kBatch sightings older than the
    // cutoff, and the second removes them. Each call prunes at most one batch.
    redis_->pipeline(prunePipeline(keys_, cutoffUnix, kBatch), [this](bool ok, std::vector<RedisValue>& replies) {
        if (!ok || replies.empty() || replies[0].elements.empty() || !redisUp()) return;
        std::vector<std::string> ips;
        for (const RedisValue& ip : replies[0].elements) ips.push_back(ip.str);
        redis_->pipeline(forgetSightingsPipeline(keys_, ips), [](bool, std::vector<RedisValue>&) {});
    });
}

}  // namespace dialpool
