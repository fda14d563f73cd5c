// Leases: which controller drives which host when several share one Redis.
// The decisions are pure; the controller carries them out with the scripts
// below, each one round trip.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "fleet.h"
#include "redis_types.h"

namespace dialpool {

// How many hosts each of `controllers` live controllers should drive:
// ceil(fleet / controllers); the whole fleet when none is counted yet.
std::size_t leaseShare(std::size_t fleet, std::size_t controllers);

struct LeasePlan {
    std::size_t take = 0;     // free hosts to try for
    std::size_t release = 0;  // held hosts to hand back
};

// A controller takes free hosts up to its share and, once newcomers make
// it hold more than its share plus one, hands back what is above its
// share. Never does both.
LeasePlan planLeases(std::size_t held, std::size_t fleet, std::size_t controllers);

// What the previous holder left in Redis for a host just taken.
struct TakenRecord {
    std::string state;       // "" when there is no record
    double published = 0;    // UNIX s, 0: never
    double lastRedial = 0;   // UNIX s the last redial started
    std::string proxy;       // in the record
    std::string inHash;      // KEY NAME now, "" when absent
};

struct TakeOver {
    bool keepPublished = false;  // the address in the hash stays
    bool withdraw = false;       // the hash has an entry to remove now
    double dueUnix = 0;          // not redialled before this
};

// `fresh` is a controller starting alone on the pool: nothing it finds is
// trusted, every host is withdrawn and redialled (the protocol has no way
// to ask a machine its address). Otherwise a live address published by the
// last holder stays until its next redial is due, and a redial the last
// holder had under way may still be running on the machine, so none is
// sent before it would have timed out.
TakeOver takeOver(const TakenRecord& record, bool fresh, double nowUnix, const PoolConfig& pool, double draw);

// Slack for clocks of two controllers that disagree a little.
inline constexpr double kClockSlack = 1.0;  // s

// The lease keys of one pool, and the owner that holds them.
struct LeaseKeys {
    LeaseKeys(const std::string& key, std::string owner);
    std::string lease(const std::string& name) const { return leasePrefix + name; }
    std::string leasePrefix;  // KEY:lease:
    std::string owners;       // KEY:owners
    std::string demands;      // KEY:demand:OWNER
    std::string live;         // KEY
    std::string records;      // KEY:hosts
    std::string owner;
};

// Once a second: the heartbeat, the pruning of owners silent for a ttl,
// the count of live controllers, the redials forwarded to this owner, and,
// when `renew` is not empty, the renewal of those leases.
Pipeline tickPipeline(const LeaseKeys& keys, long long nowMs, double ttl, int maxDemands,
                      const std::vector<std::string>& renew);

struct LostLease {
    std::size_t position = 0;  // 0-based in the leases renewed
    std::string holder;        // the lease's owner now, "" when it is gone
};

struct TickReply {
    std::size_t controllers = 1;
    std::vector<std::pair<std::string, std::string>> demands;  // name, reason
    bool renewed = false;              // the pipeline held a renewal
    std::string renewError;            // the script refused
    std::vector<LostLease> lost;       // leases in `renew` no longer ours
};
// nullopt when the replies are not the tick's.
std::optional<TickReply> readTick(const std::vector<RedisValue>& replies, std::size_t renewing);

// The renewal alone (after a reconnect, taking back leases Redis lost).
RedisCommand renewCommand(const LeaseKeys& keys, const std::vector<std::string>& names, double ttl, bool reclaim);
// The leases no longer ours.
std::vector<LostLease> readRenew(const RedisValue& reply, std::size_t renewing);

RedisCommand acquireCommand(const LeaseKeys& keys, const std::vector<std::string>& names, double ttl,
                            std::size_t max);
struct TakenLease {
    std::size_t position = 0;  // 0-based in the names tried
    std::string record;        // KEY:hosts NAME, "" when none
    std::string inHash;        // KEY NAME, "" when none
};
// The script's reply; entries out of range, or naming a lease again, are
// skipped.
std::vector<TakenLease> readAcquire(const RedisValue& reply, std::size_t tried);

RedisCommand releaseCommand(const LeaseKeys& keys, const std::vector<std::string>& names);

// At stop: the leases released, the owner gone from KEY:owners, so the
// others take the hosts at their next tick rather than after the ttl.
Pipeline leavePipeline(const LeaseKeys& keys, const std::vector<std::string>& held);

// KEYS: leases held. ARGV: owner, ttl ms, "1" to take back a lease that is
// gone (Redis lost it while ours was still valid). Returns (1-based
// position, holder or "") for each lease no longer ours.
extern const char* const kRenewScript;
// KEYS: leases to try, in order. ARGV: owner, ttl ms, max to take, KEY,
// KEY:hosts, then the host names in KEYS' order. Returns a flat list of
// (position, record, hash entry) for each lease taken.
extern const char* const kAcquireScript;
// KEYS: leases to release. ARGV: owner. Deletes those that are still ours.
extern const char* const kReleaseScript;

}  // namespace dialpool
