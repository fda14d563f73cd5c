// What each change to the pool writes to Redis, as pure builders of one
// pipeline each: a unit test reads them as lists of commands. PoolWriter
// sends them; nothing else writes the pool's keys.
//
// Every write of KEY, KEY:hosts and the KEY:pool message for a host goes
// through one script that writes only while this controller holds the
// host's lease (kPoolWriteScript): a controller that was stopped past its
// leases cannot carry out, when it runs again, what it decided before.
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
    std::string live;         // KEY: NAME -> IP:port
    std::string records;      // KEY:hosts
    std::string seen;         // KEY:seen
    std::string seenTimes;    // KEY:seen:t
    std::string events;       // KEY:events
    std::string channel;      // KEY:pool
    std::string leasePrefix;  // KEY:lease:
    std::string owner;
};

// What one step writes for one host.
struct HostWrite {
    enum class Op { keep, set, remove };
    std::string name;
    Op live = Op::keep;  // KEY NAME
    std::string proxy;   // with live = set
    std::string region;  // with live = set, for the message
    Op record = Op::keep;  // KEY:hosts NAME
    std::string recordJson;  // with record = set
};

// What happened, written with the step when every host in it is still held.
struct History {
    std::vector<std::pair<std::string, Sighting>> sightings;  // IP, where seen
    std::vector<RedialEvent> events;
};

// The one script behind every host write. KEYS: the hosts' leases. ARGV:
// owner, KEY, KEY:hosts, KEY:pool, KEY:seen, KEY:seen:t, KEY:events, the
// last index LTRIM keeps, the number of sightings, the number of events;
// then per host NAME, "+IP:port" / "-" / "" (KEY), RECORD / "-" / ""
// (KEY:hosts), the host's line of the message or ""; then IP, SIGHTING,
// UNIX_MS per sighting; then the events. Returns (position, holder) for
// each host it refused (holder "" when the lease is gone).
extern const char* const kPoolWriteScript;
// Its SHA1 in hex: the writes call it by EVALSHA, loaded at every connect.
const std::string& poolWriteSha();
// SCRIPT LOAD of it, first on every connection.
RedisCommand loadPoolWrite();

RedisCommand poolWrite(const PoolKeys& keys, std::vector<HostWrite> hosts, const History& history = {});

struct Refusal {
    std::size_t position = 0;  // 0-based in the hosts written
    std::string holder;        // the lease's owner now, "" when it is gone
};
// The script's answer; entries out of range are skipped.
std::vector<Refusal> readPoolWrite(const RedisValue& reply, std::size_t hosts);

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
Pipeline rewritePipeline(const PoolKeys& keys, const std::vector<HostRecord>& records, const History& unsent);

// Hosts this controller holds, gone from the fleet: out of KEY (and the
// message) and out of KEY:hosts.
Pipeline removePipeline(const PoolKeys& keys, const std::vector<std::string>& names);

// Names not in the fleet at all (nobody's lease): cleared from KEY (and the
// message) and KEY:hosts.
Pipeline clearPipeline(const PoolKeys& keys, const std::vector<std::string>& unpublish,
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
