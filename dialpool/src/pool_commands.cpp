#include "pool_commands.h"

namespace dialpool {

namespace {

RedisCommand trimEvents(const PoolKeys& keys) { return {"LTRIM", keys.events, "0", std::to_string(kEventsKept - 1)}; }

RedisCommand announce(const PoolKeys& keys, const std::vector<PoolChange>& changes) {
    return {"PUBLISH", keys.channel, poolMessage(keys.owner, changes)};
}

// HDEL KEY names... and the message for them.
void unpublish(Pipeline& out, const PoolKeys& keys, const std::vector<std::string>& names) {
    if (names.empty()) return;
    RedisCommand del{"HDEL", keys.live};
    std::vector<PoolChange> gone;
    for (const std::string& name : names) {
        del.push_back(name);
        gone.push_back({name, ""});
    }
    out.push_back(std::move(del));
    out.push_back(announce(keys, gone));
}

void writeRecords(Pipeline& out, const PoolKeys& keys, const std::vector<HostRecord>& records) {
    if (records.empty()) return;
    RedisCommand set{"HSET", keys.records};
    for (const HostRecord& r : records) {
        set.push_back(r.name);
        set.push_back(recordJson(r));
    }
    out.push_back(std::move(set));
}

}  // namespace

PoolKeys::PoolKeys(const std::string& key, std::string owner)
    : live(key),
      records(key + ":hosts"),
      seen(key + ":seen"),
      seenTimes(key + ":seen:t"),
      events(key + ":events"),
      channel(key + ":pool"),
      owner(std::move(owner)) {}

Pipeline withdrawPipeline(const PoolKeys& keys, const HostRecord& record) {
    return {{"HDEL", keys.live, record.name},
            announce(keys, {{record.name, ""}}),
            {"HSET", keys.records, record.name, recordJson(record)}};
}

Pipeline publishPipeline(const PoolKeys& keys, const HostRecord& record, const std::string& ip,
                         const Sighting& sighting, const RedialEvent& event) {
    Pipeline out;
    if (!record.proxy.empty()) {
        out.push_back({"HSET", keys.live, record.name, record.proxy});
        out.push_back(announce(keys, {{record.name, record.proxy}}));
    }
    out.push_back({"HSET", keys.records, record.name, recordJson(record)});
    out.push_back({"HSET", keys.seen, ip, sightingText(sighting)});
    out.push_back({"ZADD", keys.seenTimes, unixMillisText(sighting.unixSeconds), ip});
    out.push_back({"LPUSH", keys.events, eventJson(event)});
    out.push_back(trimEvents(keys));
    return out;
}

Pipeline failurePipeline(const PoolKeys& keys, const HostRecord& record, const RedialEvent& event) {
    return {{"HSET", keys.records, record.name, recordJson(record)},
            {"LPUSH", keys.events, eventJson(event)},
            trimEvents(keys)};
}

Pipeline rewritePipeline(const PoolKeys& keys, const std::vector<HostRecord>& records,
                         const std::vector<std::pair<std::string, Sighting>>& sightings,
                         const std::vector<RedialEvent>& events) {
    Pipeline out;
    RedisCommand del{"HDEL", keys.live}, set{"HSET", keys.live};
    std::vector<PoolChange> changes;
    for (const HostRecord& r : records) {
        if (r.proxy.empty()) {
            del.push_back(r.name);
        } else {
            set.push_back(r.name);
            set.push_back(r.proxy);
        }
        changes.push_back({r.name, r.proxy});
    }
    if (del.size() > 2) out.push_back(std::move(del));
    if (set.size() > 2) out.push_back(std::move(set));
    if (!changes.empty()) out.push_back(announce(keys, changes));
    writeRecords(out, keys, records);
    if (!sightings.empty()) {
        RedisCommand seen{"HSET", keys.seen}, times{"ZADD", keys.seenTimes};
        for (const auto& [ip, s] : sightings) {
            seen.insert(seen.end(), {ip, sightingText(s)});
            times.insert(times.end(), {unixMillisText(s.unixSeconds), ip});
        }
        out.push_back(std::move(seen));
        out.push_back(std::move(times));
    }
    if (!events.empty()) {
        RedisCommand push{"LPUSH", keys.events};
        for (const RedialEvent& e : events) push.push_back(eventJson(e));
        out.push_back(std::move(push));
        out.push_back(trimEvents(keys));
    }
    out.push_back({"HKEYS", keys.live});
    out.push_back({"HKEYS", keys.records});
    return out;
}

Pipeline removePipeline(const PoolKeys& keys, const std::vector<std::string>& unpublished,
                        const std::vector<std::string>& records) {
    Pipeline out;
    unpublish(out, keys, unpublished);
    if (!records.empty()) {
        RedisCommand del{"HDEL", keys.records};
        del.insert(del.end(), records.begin(), records.end());
        out.push_back(std::move(del));
    }
    return out;
}

Pipeline adoptPipeline(const PoolKeys& keys, const std::vector<std::string>& withdraw,
                       const std::vector<HostRecord>& records) {
    Pipeline out;
    unpublish(out, keys, withdraw);
    writeRecords(out, keys, records);
    return out;
}

Pipeline prunePipeline(const PoolKeys& keys, double cutoffUnix, int batch) {
    return {{"ZRANGEBYSCORE", keys.seenTimes, "-inf", "(" + unixMillisText(cutoffUnix), "LIMIT", "0",
             std::to_string(batch)}};
}

Pipeline forgetSightingsPipeline(const PoolKeys& keys, const std::vector<std::string>& ips) {
    if (ips.empty()) return {};
    RedisCommand hdel{"HDEL", keys.seen}, zrem{"ZREM", keys.seenTimes};
    hdel.insert(hdel.end(), ips.begin(), ips.end());
    zrem.insert(zrem.end(), ips.begin(), ips.end());
    return {std::move(hdel), std::move(zrem)};
}

}  // namespace dialpool
