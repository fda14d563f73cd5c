// The one writer of the pool. It turns a decided change of a host into
// writes: the Redis pipeline (from pool_commands.h), the KEY:pool message,
// this controller's live set and its entries in the mirror, and what waits
// while Redis is away. Its verbs are the pool's; it knows no schedule and
// no lease, and it runs on the loop.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "pool_commands.h"
#include "records.h"
#include "snapshot.h"

namespace dialpool {

class RedisLink;
class PoolMirror;

class PoolWriter {
public:
    // `redis` and `mirror` are null for a pool in memory only.
    PoolWriter(RedisLink* redis, PoolMirror* mirror, const std::string& key, std::string owner);

    // This controller's published hosts (any thread).
    const LiveSet& live() const { return live_; }

    // Out of the pool before the request goes out. `sent` runs once Redis
    // has acknowledged it (or has failed to), at once without Redis.
    void withdraw(const HostRecord& record, std::function<void()> sent);

    // Where another run or controller saw `ip` last; nullopt without Redis
    // or without an answer.
    void lookUp(const std::string& ip, std::function<void(std::optional<Sighting>)> done);

    // A redial that ended with an IP: the record (published when it carries
    // a proxy), the sighting and the event. `done` says whether Redis
    // acknowledged it; when not, the sighting and the event wait for the
    // next rewrite. Without Redis it runs at once.
    void publish(const HostRecord& record, const std::string& ip, const Sighting& sighting,
                 const RedialEvent& event, std::function<void(bool acknowledged)> done);

    // A redial that ended without an IP.
    void recordFailure(const HostRecord& record, const RedialEvent& event);

    // After a (re)connect: Redis gets what this controller holds, and the
    // entries of names not in the fleet are cleared. `done` gets those names.
    void rewrite(const std::vector<HostRecord>& held, std::function<bool(const std::string&)> inFleet,
                 std::function<void(std::vector<std::string> stale, std::size_t sightings, std::size_t events)> done);

    // Hosts gone from the fleet: `unpublish` out of KEY, `records` out of
    // KEY:hosts (only the holder's are removed from Redis).
    void remove(const std::vector<std::string>& unpublish, const std::vector<std::string>& records);

    // Hosts just taken over: `keep` stays published (now in the live set),
    // `withdraw` leaves KEY, every record is rewritten.
    void adopt(const std::vector<HostRecord>& records, const std::vector<std::string>& withdraw);

    // No longer driven here: out of the live set; Redis is the new holder's.
    void forget(const std::string& name);

    // KEY:seen past the repeat window, in batches.
    void prune(double cutoffUnix);

private:
    bool redisUp() const;
    void setLocal(const std::string& name, const std::string& proxy, const std::string& region);

    RedisLink* redis_;
    PoolMirror* mirror_;
    PoolKeys keys_;
    LiveSet live_;
    // Written while Redis was away, sent with the rewrite.
    std::vector<std::pair<std::string, Sighting>> unsentSightings_;
    std::vector<RedialEvent> unsentEvents_;
};

}  // namespace dialpool
