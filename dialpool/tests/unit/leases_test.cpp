#include "leases.h"

#include <gtest/gtest.h>

#include <string>

using namespace dialpool;

namespace {

TEST(Leases, ShareAndWhatToTakeOrHandBack) {
    struct {
        const char* name;
        std::size_t held, fleet, controllers;
        std::size_t share, take, release;
    } cases[] = {
        {"alone takes the fleet", 0, 20, 1, 20, 20, 0},
        {"no heartbeat counted yet", 0, 20, 0, 20, 20, 0},
        {"two split evenly", 0, 20, 2, 10, 10, 0},
        {"odd fleet rounds the share up", 0, 21, 2, 11, 11, 0},
        {"at the share", 10, 20, 2, 10, 0, 0},
        {"survivor of three takes the dead one's part", 7, 20, 2, 10, 3, 0},
        {"share plus one is tolerated", 8, 20, 3, 7, 0, 0},
        {"a newcomer arrived: back to the share", 20, 20, 2, 10, 0, 10},
        {"third arrives", 10, 20, 3, 7, 0, 3},
        {"more controllers than hosts", 0, 2, 5, 1, 1, 0},
        {"holding one of two with five alive", 1, 2, 5, 1, 0, 0},
        {"empty fleet", 0, 0, 2, 0, 0, 0},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(leaseShare(c.fleet, c.controllers), c.share);
        LeasePlan plan = planLeases(c.held, c.fleet, c.controllers);
        EXPECT_EQ(plan.take, c.take);
        EXPECT_EQ(plan.release, c.release);
    }
}

// Whatever mix of holdings a set of controllers starts from, taking up to
// the share and handing back above share + 1 ends with nobody above
// share + 1 and the fleet covered.
TEST(Leases, ControllersSettleWithinSharePlusOne) {
    for (std::size_t fleet : {1u, 7u, 20u, 300u, 1000u})
        for (std::size_t n : {1u, 2u, 3u, 7u}) {
            std::vector<std::size_t> held(n, 0);
            held[0] = fleet;  // the first one had it all, then the others came
            for (int round = 0; round < 10; ++round)
                for (std::size_t k = 0; k < n; ++k) {
                    std::size_t total = 0;
                    for (std::size_t h : held) total += h;
                    LeasePlan plan = planLeases(held[k], fleet, n);
                    held[k] += std::min(plan.take, fleet - total);
                    held[k] -= plan.release;
                }
            std::size_t total = 0;
            for (std::size_t h : held) {
                EXPECT_LE(h, leaseShare(fleet, n) + 1) << fleet << " hosts, " << n << " controllers";
                total += h;
            }
            EXPECT_EQ(total, fleet) << fleet << " hosts, " << n << " controllers";
        }
}

TEST(Leases, WhatATakenHostFindsDecidesItsNextRedial) {
    PoolConfig pool;
    pool.interval = 300;
    pool.jitter = 0;
    pool.timeout = 90;
    const double now = 1'000'000;
    struct {
        const char* name;
        TakenRecord record;
        bool fresh;
        bool keep, withdraw;
        double due;
    } cases[] = {
        {"live: kept until published + interval", {"live", now - 100, now - 103, "1.2.3.4:3128", "1.2.3.4:3128"},
         false, true, false, now + 200},
        {"repeat counts as published", {"repeat", now - 10, now - 12, "1.2.3.4:3128", "1.2.3.4:3128"}, false, true,
         false, now + 290},
        {"live but overdue: now", {"live", now - 400, now - 401, "1.2.3.4:3128", "1.2.3.4:3128"}, false, true, false,
         now},
        {"hash disagrees with the record", {"live", now - 100, now - 101, "1.2.3.4:3128", "5.6.7.8:3128"}, false,
         false, true, now},
        {"record live, hash empty", {"live", now - 100, now - 101, "1.2.3.4:3128", ""}, false, false, false, now},
        {"redialling elsewhere: wait for its timeout", {"redialling", 0, now - 30, "", ""}, false, false, false,
         now + 60 + kClockSlack},
        {"redialling long ago: now", {"redialling", 0, now - 500, "", ""}, false, false, false, now},
        {"backoff: now", {"backoff", 0, now - 5, "", ""}, false, false, false, now},
        {"no record, a stray entry: withdrawn", {"", 0, 0, "", "9.9.9.9:1"}, false, false, true, now},
        {"no record at all", {"", 0, 0, "", ""}, false, false, false, now},
        {"fresh start trusts no address", {"live", now - 100, now - 103, "1.2.3.4:3128", "1.2.3.4:3128"}, true,
         false, true, now},
        {"fresh start still waits for a redial under way",
         {"redialling", 0, now - 30, "", ""}, true, false, false, now + 60 + kClockSlack},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        TakeOver t = takeOver(c.record, c.fresh, now, pool, 0.5);
        EXPECT_EQ(t.keepPublished, c.keep);
        EXPECT_EQ(t.withdraw, c.withdraw);
        EXPECT_NEAR(t.dueUnix, c.due, 1e-6);
    }
}

}  // namespace
