/*
 * Turns a host's run state, the clock and a random draw into the controller's next steps: waits
 * after failures and between scheduled redials, the repeat verdict from the IP history, the state
 * changes at the start and end of a redial cycle, and which hosts to start now. A cycle runs
 * beginRedial, then either finishWithIp (with a verdict from judgeRepeat on lastSeen) or
 * finishWithFailure. demandRedial marks a host that schedule then starts ahead of the due ones.
 */
#include "decisions.h"

#include <algorithm>
#include <cmath>

namespace dialpool {

const char* outcomeName(Outcome outcome) { return kOutcomes.at(static_cast<std::size_t>(outcome)); }

const char* stateName(HostState state) { return kStates.at(static_cast<std::size_t>(state)); }

double backoffSeconds(int failuresInARow, double draw) {
    // Example: 3 failures give steps 2 and base 10 * 4 = 40 s; a draw of 0 gives 36 s, a draw of
    // 0.5 gives 40 s. The clamp to 16 keeps the power of two finite, and from the 7th failure the
    // base of 640 s is cut to 600 s.
    int steps = std::clamp(failuresInARow, 1, 16) - 1;
    double base = std::min(kBackoffFirst * std::ldexp(1.0, steps), kBackoffMax);
    double spread = base * (1 + kBackoffJitter * (2 * draw - 1));
    // Jitter can lift the capped base to 660 s, so the cap is applied again; at the cap the wait
    // falls only between 540 and 600 s.
    return std::min(spread, kBackoffMax);
}

double intervalSeconds(const PoolConfig& pool, double draw) {
    // Example: interval 60 and jitter 0.5 give 30 s at draw 0 and just under 90 s as the draw
    // nears 1; the result is never negative.
    return std::max(0.0, pool.interval * (1 + pool.jitter * (2 * draw - 1)));
}

std::optional<Sighting> IpHistory::lastSeen(const std::string& ip) const {
    auto it = seen_.find(ip);
    if (it == seen_.end()) return std::nullopt;
    return it->second;
}

void IpHistory::record(const std::string& ip, double unixSeconds, const std::string& host) {
    Sighting& s = seen_[ip];
    // operator[] makes a default entry for a new IP; the later of the stored and given times wins,
    // and an equal time hands the IP to the new host.
    if (unixSeconds >= s.unixSeconds) s = Sighting{unixSeconds, host};
}

void IpHistory::prune(double nowUnix, double window) {
    for (auto it = seen_.begin(); it != seen_.end();) {
        // An entry exactly at the window's edge stays; erase returns the next iterator, so the
        // walk goes on without skipping any entry.
        if (it->second.unixSeconds < nowUnix - window) it = seen_.erase(it);
        else ++it;
    }
}

RepeatVerdict judgeRepeat(const std::optional<Sighting>& seen, double nowUnix, double window,
                          int repeatsInARow, int maxRepeats) {
    // A window of 0 or less turns repeat detection off. Example with maxRepeats 2: the first and
    // second repeats in a row redial again, and the third is published flagged; with maxRepeats 0
    // the first repeat is published flagged.
    if (!seen || window <= 0 || seen->unixSeconds < nowUnix - window) return RepeatVerdict::fresh;
    return repeatsInARow < maxRepeats ? RepeatVerdict::redialAgain : RepeatVerdict::publishFlagged;
}

void beginRedial(HostRun& host) {
    // Clearing demanded here, together with inFlight, lets demandRedial accept a new demand once
    // this cycle ends.
    host.inFlight = true;
    host.published = false;
    host.demanded = false;
    host.state = HostState::redialling;
    ++host.redials;
}

Outcome finishWithIp(HostRun& host, RepeatVerdict verdict, double now, const PoolConfig& pool, double draw) {
    host.inFlight = false;
    // Any IP, even a repeat, ends the failure streak, so the backoff restarts from 10 s.
    host.failuresInARow = 0;
    if (verdict == RepeatVerdict::redialAgain) {
        ++host.repeatsInARow;
        ++host.repeats;
        host.state = HostState::redialling;
        // A dueAt of now makes schedule treat the host as due at once, but only while published
        // stays false does it ignore min_live.
        host.dueAt = now;
        return Outcome::repeat;
    }
    host.state = verdict == RepeatVerdict::publishFlagged ? HostState::repeat : HostState::live;
    host.published = true;
    host.repeatsInARow = 0;
    host.dueAt = now + intervalSeconds(pool, draw);
    return Outcome::ip;
}

double finishWithFailure(HostRun& host, double now, double draw) {
    host.inFlight = false;
    host.published = false;
    host.repeatsInARow = 0;
    ++host.failuresInARow;
    ++host.failures;
    // An unreachable host still retries after its backoff; the state only marks three or more
    // failures in a row.
    host.state = host.failuresInARow >= kUnreachableAfter ? HostState::unreachable : HostState::backoff;
    double wait = backoffSeconds(host.failuresInARow, draw);
    host.dueAt = now + wait;
    return wait;
}

bool demandRedial(HostRun& host, double now) {
    // Refuses while a cycle runs or a demand is pending; demandedAt orders pending demands oldest
    // first.
    if (host.inFlight || host.demanded) return false;
    host.demanded = true;
    host.demandedAt = now;
    return true;
}

ScheduleDecision schedule(const std::vector<HostRun>& hosts, double now, int maxConcurrent, int minLive) {
    long inFlight = 0, live = 0;
    for (const HostRun& h : hosts) {
        if (h.inFlight) ++inFlight;
        if (h.published) ++live;
    }
    // Counts in-flight and published hosts across the whole table, then uses the counting
    // overload.
    return schedule(hosts, now, maxConcurrent, minLive, inFlight, live);
}

ScheduleDecision schedule(const std::vector<HostRun>& hosts, double now, int maxConcurrent, int minLive,
                          long inFlight, long live) {
    ScheduleDecision decision;
    std::vector<std::size_t> demanded, due;
    for (std::size_t i = 0; i < hosts.size(); ++i) {
        const HostRun& h = hosts[i];
        // Demanded hosts go first regardless of dueAt and never set wakeAt; only held, idle hosts
        // that are not yet due set it.
        if (h.inFlight || !h.held) continue;
        if (h.demanded) demanded.push_back(i);
        else if (h.dueAt <= now) due.push_back(i);
        else if (!decision.wakeAt || h.dueAt < *decision.wakeAt) decision.wakeAt = h.dueAt;
    }
    std::stable_sort(demanded.begin(), demanded.end(), [&](std::size_t a, std::size_t b) {
        return hosts[a].demandedAt < hosts[b].demandedAt;
    });
    std::stable_sort(due.begin(), due.end(),
                     [&](std::size_t a, std::size_t b) { return hosts[a].dueAt < hosts[b].dueAt; });
    for (std::size_t i : demanded) {
        // Demanded hosts take the whole capacity before any due host does; when capacity runs out,
        // the due list is dropped.
        if (inFlight >= maxConcurrent) return decision;
        decision.start.push_back(i);
        ++inFlight;
        // A demanded live host is withdrawn even below minLive, but lowering live makes the due
        // hosts below respect that loss.
        if (hosts[i].published) --live;
    }
    for (std::size_t i : due) {
        if (inFlight >= maxConcurrent) break;
        if (hosts[i].published) {
            // Example: live 3 and minLive 3 make a published due host wait (2 < 3), while
            // unpublished due hosts after it still start.
            if (live - 1 < minLive) continue;
            --live;
        }
        decision.start.push_back(i);
        ++inFlight;
    }
    return decision;
}

}  // namespace dialpool
