/*
 * Checks the scheduling decisions from decisions.h without any network. These are the jittered,
 * capped backoff, the judgement of an address seen again within a window, and the per-address
 * history. They also cover a single host's state changes through redials, failures and addresses,
 * demand handling, and the scheduler that picks which hosts to redial under a cap and a live
 * minimum. The HostCycle test runs one HostRun through a fixed sequence, so each step depends on
 * the state left by the previous one.
 */
#include "decisions.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace dialpool;

namespace {

TEST(Backoff, DoublesFromTenSecondsToTenMinutesWithJitter) {
    struct {
        int failures;
        double draw, expected;
    } cases[] = {
        {1, 0.5, 10}, {2, 0.5, 20}, {3, 0.5, 40}, {6, 0.5, 320}, {7, 0.5, 600}, {50, 0.5, 600},
        {1, 0.0, 9},  {1, 0.999999, 11}, {6, 0.0, 288}, {7, 0.0, 540},
        {7, 0.999999, 600},  // the jitter never takes it past the cap
        {0, 0.5, 10},        // defensive: no failure counts as the first
    };
    for (auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.failures) + " failures, draw " + std::to_string(c.draw));
        EXPECT_NEAR(backoffSeconds(c.failures, c.draw), c.expected, 1e-3);
    }
}

TEST(Repeats, WindowAndMaxRepeats) {
    const double now = 1'000'000;
    struct {
        const char* name;
        std::optional<Sighting> seen;
        double window;
        int inARow, maxRepeats;
        RepeatVerdict expected;
    } cases[] = {
        {"never seen", std::nullopt, 86400, 0, 3, RepeatVerdict::fresh},
        {"seen inside the window", Sighting{now - 100, "b"}, 86400, 0, 3, RepeatVerdict::redialAgain},
        {"seen at the window's edge", Sighting{now - 86400, "b"}, 86400, 0, 3, RepeatVerdict::redialAgain},
        {"seen before the window", Sighting{now - 86401, "b"}, 86400, 0, 3, RepeatVerdict::fresh},
        {"last allowed repeat", Sighting{now - 1, "a"}, 86400, 2, 3, RepeatVerdict::redialAgain},
        {"max repeats reached", Sighting{now - 1, "a"}, 86400, 3, 3, RepeatVerdict::publishFlagged},
        {"max_repeats 0", Sighting{now - 1, "a"}, 86400, 0, 0, RepeatVerdict::publishFlagged},
        {"window 0", Sighting{now, "a"}, 0, 0, 3, RepeatVerdict::fresh},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(judgeRepeat(c.seen, now, c.window, c.inARow, c.maxRepeats), c.expected);
    }
}

TEST(Repeats, HistoryKeepsTheLatestSightingAndPrunes) {
    IpHistory history;
    history.record("1.1.1.1", 100, "a");
    // record keeps the sighting with the later time, so an older report arriving second does not
    // overwrite the host "a".
    history.record("1.1.1.1", 50, "b");  // older news does not win
    history.record("2.2.2.2", 10, "c");
    ASSERT_TRUE(history.lastSeen("1.1.1.1"));
    EXPECT_EQ(history.lastSeen("1.1.1.1")->host, "a");
    // With these arguments the sighting at 10 is pruned and the one at 100 kept.
    history.prune(120, 100);
    EXPECT_FALSE(history.lastSeen("2.2.2.2"));
    EXPECT_TRUE(history.lastSeen("1.1.1.1"));
}

// One host through a run of outcomes: what the record says after each.
TEST(HostCycle, StatesCountsAndWaits) {
    PoolConfig pool;
    pool.interval = 100;
    pool.jitter = 0.1;
    HostRun h;
    EXPECT_EQ(h.state, HostState::redialling);

    beginRedial(h);
    EXPECT_TRUE(h.inFlight);
    // finishWithFailure returns the backoff wait (10 s here, with draw 0.5) and sets dueAt to now
    // plus that wait.
    EXPECT_EQ(finishWithFailure(h, 0, 0.5), 10);
    EXPECT_FALSE(h.inFlight);
    EXPECT_EQ(h.state, HostState::backoff);
    EXPECT_EQ(h.dueAt, 10);
    beginRedial(h);
    finishWithFailure(h, 10, 0.5);
    beginRedial(h);
    // The third failure in a row waits 40 s and marks the host unreachable. `failures` keeps the
    // running total.
    EXPECT_EQ(finishWithFailure(h, 30, 0.5), 40);
    EXPECT_EQ(h.state, HostState::unreachable);
    EXPECT_EQ(h.failures, 3u);

    beginRedial(h);
    // A redialAgain verdict publishes nothing, makes the host due at once, clears failuresInARow
    // and counts one repeat in a row.
    EXPECT_EQ(finishWithIp(h, RepeatVerdict::redialAgain, 70, pool, 0.5), Outcome::repeat);
    EXPECT_FALSE(h.published);
    EXPECT_EQ(h.state, HostState::redialling);
    EXPECT_EQ(h.dueAt, 70);  // at once
    EXPECT_EQ(h.failuresInARow, 0);
    EXPECT_EQ(h.repeatsInARow, 1);

    beginRedial(h);
    // publishFlagged publishes the address, sets state repeat and clears the repeat run. The next
    // redial is at 75 + interval × (1 − jitter) = 75 + 90 with draw 0.
    EXPECT_EQ(finishWithIp(h, RepeatVerdict::publishFlagged, 75, pool, 0.0), Outcome::ip);
    EXPECT_TRUE(h.published);
    EXPECT_EQ(h.state, HostState::repeat);
    EXPECT_EQ(h.repeatsInARow, 0);
    EXPECT_DOUBLE_EQ(h.dueAt, 75 + 90);

    beginRedial(h);
    // beginRedial withdraws the published address before the request goes out.
    EXPECT_FALSE(h.published);  // withdrawn before the request
    finishWithIp(h, RepeatVerdict::fresh, 200, pool, 0.5);
    EXPECT_EQ(h.state, HostState::live);
    // A fresh address makes the host live, due after a full interval with draw 0.5: 200 + 100 =
    // 300.
    EXPECT_EQ(h.dueAt, 300);
    // Six finishes so far: three failures and three addresses, one of which came back as a repeat.
    EXPECT_EQ(h.redials, 6u);
    EXPECT_EQ(h.repeats, 1u);

    // A failure after a success starts the backoff from the beginning.
    beginRedial(h);
    // failuresInARow was cleared by the addresses above, so the backoff starts again at 10 s.
    EXPECT_EQ(finishWithFailure(h, 300, 0.5), 10);
    EXPECT_EQ(h.state, HostState::backoff);
}

TEST(HostCycle, DemandIsRefusedWhileUnderWay) {
    HostRun h;
    // The second argument is the time of the demand, which the scheduler uses to order demands.
    EXPECT_TRUE(demandRedial(h, 5));
    EXPECT_FALSE(demandRedial(h, 6));  // already asked for
    beginRedial(h);
    EXPECT_FALSE(h.demanded);
    EXPECT_FALSE(demandRedial(h, 7));  // in flight
    finishWithFailure(h, 8, 0.5);
    // A demand is refused only while one is pending or a redial is in flight; a host in backoff
    // may still be demanded.
    EXPECT_TRUE(demandRedial(h, 9));  // backoff does not stop a demand
}

// A fleet fixture: host i is live, in flight, due, demanded as set up.
struct Fleet {
    std::vector<HostRun> hosts;
    // The returned reference is into `hosts` and is invalidated by the next add, so callers must
    // use it before adding again.
    HostRun& add(bool published, double dueAt) {
        HostRun h;
        h.published = published;
        h.state = published ? HostState::live : HostState::backoff;
        h.dueAt = dueAt;
        hosts.push_back(h);
        return hosts.back();
    }
};

TEST(Scheduler, EveryHostDueAtStartUpToTheCap) {
    std::vector<HostRun> hosts(5);
    // Default HostRun values are due at time 0, so all five are due; only the cap of 3 limits the
    // start, taken in index order. With due hosts waiting for a free slot, no wake time is set.
    auto d = schedule(hosts, 0, 3, 0);
    EXPECT_EQ(d.start, (std::vector<std::size_t>{0, 1, 2}));
    EXPECT_FALSE(d.wakeAt);
}

TEST(Scheduler, CapCountsRequestsInFlight) {
    Fleet f;
    f.add(false, 0).inFlight = true;
    f.add(false, 0).inFlight = true;
    f.add(false, 5);
    f.add(false, 1);
    // Two requests are already in flight, so a cap of 2 leaves no slot.
    EXPECT_TRUE(schedule(f.hosts, 10, 2, 0).start.empty());
    auto d = schedule(f.hosts, 10, 3, 0);
    // With one free slot, index 3 (due at 1) wins over index 2 (due at 5).
    EXPECT_EQ(d.start, (std::vector<std::size_t>{3}));  // the earliest due first
}

TEST(Scheduler, WakesAtTheNextDueTime) {
    Fleet f;
    f.add(true, 50);
    f.add(false, 30).inFlight = true;  // in flight: its due time does not count
    f.add(true, 40);
    auto d = schedule(f.hosts, 10, 8, 0);
    EXPECT_TRUE(d.start.empty());
    ASSERT_TRUE(d.wakeAt);
    // Nothing is due at 10, so the wake time is the earliest due time among hosts not in flight:
    // 40, not the in-flight host's 30.
    EXPECT_EQ(*d.wakeAt, 40);
}

TEST(Scheduler, MinLiveHoldsScheduledRedialsOfLiveHosts) {
    Fleet f;
    f.add(true, 1);
    f.add(true, 2);
    f.add(true, 3);
    f.add(false, 4);  // not live: min_live does not hold it back
    auto d = schedule(f.hosts, 10, 8, 2);
    // Three live hosts with min_live 2 allow one live redial, the earliest due (index 0). The
    // backoff host, index 3, is not limited by min_live.
    EXPECT_EQ(d.start, (std::vector<std::size_t>{0, 3}));  // 3 live -> 2, no lower

    // A demanded redial ignores min_live and goes first, even past due ones.
    f.hosts[2].demanded = true;
    f.hosts[2].demandedAt = 9;
    d = schedule(f.hosts, 10, 8, 3);
    // With min_live 3, no live host may go on schedule, but the demanded host 2 goes anyway and
    // comes first, ahead of the due host 3.
    EXPECT_EQ(d.start, (std::vector<std::size_t>{2, 3}));

    // ... but not past the cap.
    d = schedule(f.hosts, 10, 1, 0);
    // Demands still count against the cap: with a cap of 1 only the demand starts, although hosts
    // 0 and 1 were due earlier.
    EXPECT_EQ(d.start, (std::vector<std::size_t>{2}));
}

TEST(Scheduler, DemandsInTheOrderTheyCame) {
    Fleet f;
    f.add(true, 100).demanded = true;
    f.hosts[0].demandedAt = 7;
    f.add(true, 100).demanded = true;
    f.hosts[1].demandedAt = 3;
    f.add(false, 0);
    auto d = schedule(f.hosts, 10, 2, 0);
    // Demands are ordered by demandedAt (3 before 7). The cap of 2 leaves host 2, though due at 0,
    // waiting.
    EXPECT_EQ(d.start, (std::vector<std::size_t>{1, 0}));
}

}  // namespace
