// What the API reads from Redis for its rarer requests: every controller's
// records, the events, the holder of a host. Blocking hiredis calls on a
// connection of the calling thread's own (short time-outs; any failure
// drops it), so they run on the API's worker threads, never on the threads
// that answer /random.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fleet.h"
#include "snapshot.h"

namespace dialpool {

// What /hosts shows: the fleet's hosts with their records.
struct HostsAnswer {
    std::size_t fleet = 0;
    long long live = 0;
    std::string owner;  // this controller
    bool redisUp = false;
    std::vector<HostRecord> hosts;
};

// /hosts from KEY:hosts and the lease keys; nullopt when Redis is not
// configured, down or does not answer.
std::optional<HostsAnswer> redisHosts(const PoolConfig& pool, const Snapshot& snap);

// KEY:events newer than `floor` (UNIX s), oldest first; nullopt as above.
std::optional<std::vector<RedialEvent>> redisEvents(const PoolConfig& pool, const Snapshot& snap, double floor);

// A redial of a host another controller drives, queued for its holder,
// which takes it at its next tick (about a second).
struct Forwarded {
    int status;
    nlohmann::ordered_json body;
};
Forwarded forwardDemand(const PoolConfig& pool, const Snapshot& snap, const std::string& name,
                        const std::string& reason);

// The name that publishes `proxy` in KEY; nullopt when none does or Redis
// does not answer.
std::optional<std::string> hostPublishing(const PoolConfig& pool, const Snapshot& snap, const std::string& proxy);

}  // namespace dialpool
