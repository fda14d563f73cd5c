// What the controller does next, as pure functions of state, time and a
// random draw in [0, 1) passed in. The event loop only carries them out.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <unordered_map>
#include <optional>
#include <string>
#include <vector>

#include "fleet.h"
#include "records.h"

namespace dialpool {

// proxy_dead: the machine answered with an IP, but the proxy there failed
// its check, so it was not published.
enum class Outcome { ip, repeat, timeout1, timeout2, garbage, silence, refused, dropped, proxyDead };
// draining: withdrawn, its request held back for [pool] drain seconds.
enum class HostState { live, redialling, backoff, unreachable, repeat, draining };

// The names logs, records, events and metrics use, in the enums' order.
inline constexpr std::array<const char*, 9> kOutcomes = {
    "ip", "repeat", "timeout1", "timeout2", "garbage", "silence", "refused", "dropped", "proxy_dead"};
inline constexpr std::array<const char*, 6> kStates = {"live",   "redialling", "backoff",
                                                       "unreachable", "repeat", "draining"};

const char* outcomeName(Outcome outcome);
const char* stateName(HostState state);

inline constexpr double kBackoffFirst = 10;   // s
inline constexpr double kBackoffMax = 600;    // s
inline constexpr double kBackoffJitter = 0.1;  // fraction
inline constexpr int kUnreachableAfter = 3;   // failures in a row

// Wait after the n-th failure in a row (n >= 1): 10 s doubling, ±10 %,
// never above 600 s.
double backoffSeconds(int failuresInARow, double draw);

// Wait until the next scheduled redial: interval ± jitter * interval.
double intervalSeconds(const PoolConfig& pool, double draw);

// The IP history. `seen` is consulted before `record`, so a host's own
// previous IP counts as a repeat as well.
class IpHistory {
public:
    std::optional<Sighting> lastSeen(const std::string& ip) const;
    void record(const std::string& ip, double unixSeconds, const std::string& host);
    void prune(double nowUnix, double window);
    std::size_t size() const { return seen_.size(); }

private:
    std::unordered_map<std::string, Sighting> seen_;
};

enum class RepeatVerdict {
    fresh,           // publish
    redialAgain,     // a repeat: redial at once
    publishFlagged,  // a repeat after max_repeats in a row: publish anyway, state repeat
};

RepeatVerdict judgeRepeat(const std::optional<Sighting>& seen, double nowUnix, double window,
                          int repeatsInARow, int maxRepeats);

// The part of a host's state the decisions read and write. Times are on the
// loop's steady clock, in seconds.
struct HostRun {
    HostState state = HostState::redialling;
    bool inFlight = false;   // a redial cycle is under way (at most one, ever)
    bool published = false;  // its proxy is in the pool
    bool demanded = false;   // asked for over the API; goes first, ignores min_live
    bool held = true;        // this controller may start it (its lease, its fleet)
    double demandedAt = 0;
    double dueAt = 0;  // next scheduled start
    int failuresInARow = 0;
    int repeatsInARow = 0;
    std::uint64_t redials = 0;
    std::uint64_t failures = 0;
    std::uint64_t repeats = 0;
};

// The host is withdrawn and its request is about to go out.
void beginRedial(HostRun& host);

// The cycle ended with an IP judged `verdict`. Returns the outcome it counts
// as (`ip`, or `repeat` when it redials again).
Outcome finishWithIp(HostRun& host, RepeatVerdict verdict, double now, const PoolConfig& pool, double draw);

// The cycle ended without an IP. Returns the wait before the retry.
double finishWithFailure(HostRun& host, double now, double draw);

// A redial asked for over the API. False when one is already under way or
// asked for (409).
bool demandRedial(HostRun& host, double now);

struct ScheduleDecision {
    std::vector<std::size_t> start;  // in this order
    std::optional<double> wakeAt;    // next due time that is not now
};

// Which hosts to start now: demanded ones first (oldest demand first), then
// due ones (earliest first), while fewer than maxConcurrent are in flight.
// A live host's scheduled redial waits while it would take the live count
// below minLive. Hosts not held are never started (nor woken for).
ScheduleDecision schedule(const std::vector<HostRun>& hosts, double now, int maxConcurrent, int minLive);

// The same over some of the hosts only (those that may be due), with the
// table's counts of hosts in flight and published given.
ScheduleDecision schedule(const std::vector<HostRun>& candidates, double now, int maxConcurrent, int minLive,
                          long inFlight, long live);

}  // namespace dialpool
