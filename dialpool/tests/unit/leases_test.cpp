/*
 * Tests of the lease arithmetic and the Redis traffic around it. leaseShare and planLeases decide
 * how many hosts each controller holds. takeOver decides what to do with a host whose lease was
 * just taken. The read functions turn script and pipeline replies into typed results, and the
 * command builders must produce exact argument lists. Replies are built by hand with three small
 * helpers, so each reply shape can be fed straight to the readers.
 */
#include "leases.h"

#include <gtest/gtest.h>

#include <string>

using namespace dialpool;

namespace {

// The share is the fleet divided by the controller count, rounded up, with zero controllers
// counted as one: 21 over 2 gives 11. planLeases takes up to the share and releases only above
// share + 1. So holding 8 against a share of 7 is left alone, while holding 10 releases 3.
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
    // Ten rounds are run in which each controller plans in turn from its own holding. Its take is
    // capped by fleet - total, the hosts no controller holds.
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

// jitter 0 makes due times exact. A live or repeat record is kept until published + interval: now
// - 100 + 300 gives now + 200. A redial seen elsewhere is awaited until its start + timeout +
// kClockSlack: now - 30 + 90 gives now + 60 + slack. Draining adds drain before that. A time in
// the future is treated as now.
TEST(Leases, WhatATakenHostFindsDecidesItsNextRedial) {
    PoolConfig pool;
    pool.interval = 300;
    pool.jitter = 0;
    pool.timeout = 90;
    pool.drain = 20;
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
        {"draining elsewhere: its request goes out a drain later", {"draining", 0, now - 30, "", ""}, false, false,
         false, now + 20 + 60 + kClockSlack},
        {"backoff: now", {"backoff", 0, now - 5, "", ""}, false, false, false, now},
        {"no record, a stray entry: withdrawn", {"", 0, 0, "", "9.9.9.9:1"}, false, false, true, now},
        {"no record at all", {"", 0, 0, "", ""}, false, false, false, now},
        {"fresh start trusts no address", {"live", now - 100, now - 103, "1.2.3.4:3128", "1.2.3.4:3128"}, true,
         false, true, now},
        {"fresh start still waits for a redial under way",
         {"redialling", 0, now - 30, "", ""}, true, false, false, now + 60 + kClockSlack},
        // A clock far ahead, or a broken record, holds the host back no
        // longer than one interval or one timeout.
        {"published in the future: as if now", {"live", now + 1e9, now - 3, "1.2.3.4:3128", "1.2.3.4:3128"}, false,
         true, false, now + 300},
        {"redialling since the future: as if now", {"redialling", 0, 1e300, "", ""}, false, false, false,
         now + 90 + kClockSlack},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        TakeOver t = takeOver(c.record, c.fresh, now, pool, 0.5);
        EXPECT_EQ(t.keepPublished, c.keep);
        EXPECT_EQ(t.withdraw, c.withdraw);
        // EXPECT_NEAR absorbs floating-point rounding in the sums that make up the due time.
        EXPECT_NEAR(t.dueUnix, c.due, 1e-6);
    }
}

RedisValue integer(long long v) {
    RedisValue r;
    r.type = RedisValue::Type::integer;
    r.integer = v;
    return r;
}

// type lets the same helper build an error reply, as the NOSCRIPT case below does.
RedisValue text(const std::string& s, RedisValue::Type type = RedisValue::Type::string) {
    RedisValue r;
    r.type = type;
    r.str = s;
    return r;
}

RedisValue array(std::vector<RedisValue> elements) {
    RedisValue r;
    r.type = RedisValue::Type::array;
    r.elements = std::move(elements);
    return r;
}

// What the scripts and the tick answer, read next to where they are made;
// replies of another shape are refused or skipped, never trusted.
TEST(Leases, RepliesAreReadDefensively) {
    // The replies come in pipeline order: ZADD, ZREMRANGEBYSCORE, ZCARD (3 controllers), the LPOP
    // of demands, then the renew reply for 3 leases. A demand is a host, a tab and a reason;
    // without a tab the reason reads as api. Renew pairs hold a 1-based position and a holder.
    // Only position 2 fits, and it becomes position 1.
    const std::vector<RedisValue> tick = {integer(0), integer(0), integer(3),
                                          array({text("adsl1\tban of 1.2.3.4:3128"), text("adsl2")}),
                                          array({integer(2), text("other-1"), integer(9), text(""), integer(0),
                                                 text(""), text("1"), text("")})};
    auto read = readTick(tick, 3);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->controllers, 3u);
    ASSERT_EQ(read->demands.size(), 2u);
    EXPECT_EQ(read->demands[0], std::make_pair(std::string("adsl1"), std::string("ban of 1.2.3.4:3128")));
    EXPECT_EQ(read->demands[1], std::make_pair(std::string("adsl2"), std::string("api")));
    EXPECT_TRUE(read->renewed);
    // 9 and 0 are out of range, "1" is no integer.
    ASSERT_EQ(read->lost.size(), 1u);
    EXPECT_EQ(read->lost[0].position, 1u);
    EXPECT_EQ(read->lost[0].holder, "other-1");

    // An error reply in the renew slot is kept as renewError instead of failing the whole tick.
    std::vector<RedisValue> refused = tick;
    refused[4] = text("NOSCRIPT", RedisValue::Type::error);
    read = readTick(refused, 3);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->renewError, "NOSCRIPT");
    EXPECT_FALSE(readTick({tick.begin(), tick.begin() + 4}, 3)) << "a renewal was sent but not answered";
    // With no renewal sent, four replies are needed, so three are refused.
    EXPECT_FALSE(readTick({tick.begin(), tick.begin() + 3}, 0));
    read = readTick({integer(0), integer(0), integer(0), array({})}, 0);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->controllers, 1u) << "never fewer than this controller";

    // Acquire replies are triples of a 1-based position, a record and the value in the hosts hash.
    // Position 7 exceeds the 3 leases and is skipped. The last triple is cut short and dropped,
    // which leaves positions 2 and 1, read as 1 and 0.
    const RedisValue acquired = array({integer(2), text("{}"), text("1.2.3.4:1"), integer(7), text(""), text(""),
                                       integer(1), text(""), text("")  ,integer(3), text("x")});
    const auto taken = readAcquire(acquired, 3);
    ASSERT_EQ(taken.size(), 2u);
    EXPECT_EQ(taken[0].position, 1u);
    EXPECT_EQ(taken[0].record, "{}");
    EXPECT_EQ(taken[0].inHash, "1.2.3.4:1");
    EXPECT_EQ(taken[1].position, 0u);

    // A position named twice counts once: taken twice, a lease would be
    // handed back as unwanted while still driven.
    const auto twice = readAcquire(array({integer(2), text("a"), text(""), integer(2), text("b"), text("")}), 3);
    ASSERT_EQ(twice.size(), 1u);
    EXPECT_EQ(twice[0].record, "a");
    // The second pair repeats position 1 and is dropped, so the first holder is kept.
    const auto renewed = readRenew(array({integer(1), text("x"), integer(1), text("y"), integer(2), text("")}), 2);
    ASSERT_EQ(renewed.size(), 2u);
    EXPECT_EQ(renewed[0].position, 0u);
    EXPECT_EQ(renewed[0].holder, "x");
    EXPECT_EQ(renewed[1].position, 1u);
}

// The acquire EVAL passes the lease keys in the given order, then the owner, the TTL in
// milliseconds (15 becomes 15000), a flag, the prefix, the hosts hash and the names. The tick
// scores this owner with the first number and prunes owners below first - second × 1000: 10000 -
// 4000 gives the exclusive bound (6000. With no leases, neither the tick nor the leave pipeline
// adds a lease command.
TEST(Leases, CommandsNameTheLeasesInOrder) {
    const LeaseKeys keys("adsl", "me");
    const RedisCommand acquire = acquireCommand(keys, {"b", "a"}, 15, 1);
    EXPECT_EQ(acquire, (RedisCommand{"EVAL", kAcquireScript, "2", "adsl:lease:b", "adsl:lease:a", "me", "15000", "1",
                                     "adsl", "adsl:hosts", "b", "a"}));
    EXPECT_EQ(renewCommand(keys, {"a"}, 2.5, true), (RedisCommand{"EVAL", kRenewScript, "1", "adsl:lease:a", "me",
                                                                  "2500", "1"}));
    EXPECT_EQ(tickPipeline(keys, 10000, 4, 100, {}),
              (Pipeline{{"ZADD", "adsl:owners", "10000", "me"},
                        {"ZREMRANGEBYSCORE", "adsl:owners", "-inf", "(6000"},
                        {"ZCARD", "adsl:owners"},
                        {"LPOP", "adsl:demand:me", "100"}}));
    EXPECT_EQ(leavePipeline(keys, {}), (Pipeline{{"ZREM", "adsl:owners", "me"}}));
}

}  // namespace
