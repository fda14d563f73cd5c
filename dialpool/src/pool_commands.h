// What each change to the pool writes to Redis, as pure builders of one
// pipeline each: a unit test reads them as lists of commands. PoolWriter
// sends them; nothing else writes the pool's keys.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "mirror.h"
#include "records.h"
#include "redis_types.h"

namespace dialpool {

// Newest events kept for /events (and in KEY:events), within the last hour.
inline constexpr std::size_t kEventsKept = 20000;
inline constexpr double kEventsSeconds = 3600;

// The keys of one pool (KEY = [pool] key) and the owner that writes.
struct PoolKeys {
    PoolKeys(const std::string& key, std::string owner);
    std::string live;       // KEY: NAME -> IP:port
    std::string records;    // KEY:hosts
    std::string seen;       // KEY:seen
    std::string seenTimes;  // KEY:seen:t
    std::string events;     // KEY:events
    std::string channel;    // KEY:pool
    std::string owner;
};

// Before a request goes out: out of KEY, the message, the record saying
// since when it is redialling.
Pipeline withdrawPipeline(const PoolKeys& keys, const HostRecord& record);

// A redial that ended with an IP. With `record.proxy` set the address goes
// into KEY (and the message); the record, the sighting and the event always.
Pipeline publishPipeline(const PoolKeys& keys, const HostRecord& record, const std::string& ip,
                         const Sighting& sighting, const RedialEvent& event);

// A redial that ended without an IP: the record and the event.
Pipeline failurePipeline(const PoolKeys& keys, const HostRecord& record, const RedialEvent& event);

// After a (re)connect: KEY equals this controller's live set for the hosts
// it holds (`records`, their proxies set or withdrawn), the records, what
// waited while Redis was away; then the names in KEY and KEY:hosts, so that
// those not in the fleet can be cleared.
Pipeline rewritePipeline(const PoolKeys& keys, const std::vector<HostRecord>& records,
                         const std::vector<std::pair<std::string, Sighting>>& sightings,
                         const std::vector<RedialEvent>& events);

// Names gone from KEY (and the message), and records gone from KEY:hosts.
Pipeline removePipeline(const PoolKeys& keys, const std::vector<std::string>& unpublish,
                        const std::vector<std::string>& records);

// Hosts just taken over: stray entries of KEY withdrawn, the records
// rewritten with the new holder.
Pipeline adoptPipeline(const PoolKeys& keys, const std::vector<std::string>& withdraw,
                       const std::vector<HostRecord>& records);

// KEY:seen entries past the repeat window: first the query, then the
// removal of what it found.
Pipeline prunePipeline(const PoolKeys& keys, double cutoffUnix, int batch);
Pipeline forgetSightingsPipeline(const PoolKeys& keys, const std::vector<std::string>& ips);

}  // namespace dialpool
