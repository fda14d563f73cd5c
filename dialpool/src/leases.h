// Leases: which controller drives which host when several share one Redis.
// The decisions are pure; the controller carries them out with the scripts
// below, each one round trip.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "fleet.h"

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

// KEYS: leases held. ARGV: owner, ttl ms, "1" to take back a lease that is
// gone (Redis lost it while ours was still valid). Returns the 1-based
// positions of the leases no longer ours.
extern const char* const kRenewScript;
// KEYS: leases to try, in order. ARGV: owner, ttl ms, max to take, KEY,
// KEY:hosts, then the host names in KEYS' order. Returns a flat list of
// (position, record, hash entry) for each lease taken.
extern const char* const kAcquireScript;
// KEYS: leases to release. ARGV: owner. Deletes those that are still ours.
extern const char* const kReleaseScript;

}  // namespace dialpool
