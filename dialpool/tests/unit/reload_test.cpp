/*
 * Unit tests for planReload, which compares an old and a new Fleet and returns a ReloadPlan. The
 * plan holds the hosts added, removed (as names) and changed, and the [check] to run with whether
 * it changed. It also holds the pool settings to use and the names of settings that only take
 * effect at restart. Most tests are tables run under SCOPED_TRACE, so a failing row reports its
 * own name. Restart-only settings keep their old values in plan.pool, while every other setting
 * takes its new value at once.
 */
#include "reload.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace dialpool;

namespace {

// Only the hosts are set and every other field keeps its default, so two fleets built this way
// differ in hosts alone.
Fleet fleetOf(std::vector<HostConfig> hosts) {
    Fleet f;
    f.hosts = std::move(hosts);
    return f;
}

// Keeps the plan's order, so each expectation checks which hosts appear and also the order they
// come in.
std::vector<std::string> names(const std::vector<HostConfig>& hosts) {
    std::vector<std::string> out;
    for (const HostConfig& h : hosts) out.push_back(h.name);
    return out;
}

TEST(Reload, HostsAddedRemovedAndChanged) {
    // Four hosts whose last fields are 5, 9, 13 and 17. The "lines moved only" row changes a's 5
    // to 50 and still expects nothing changed, so planReload does not compare that field.
    const Fleet old = fleetOf({{"a", "127.0.1.1", 19730, 3128, 5},
                               {"b", "127.0.1.2", 19730, 3128, 9},
                               {"c", "127.0.1.3", 19730, 3128, 13},
                               {"d", "127.0.1.4", 19730, 3128, 17}});
    using Names = std::vector<std::string>;
    // Each row holds the new host list and the expected added, removed and changed names, in the
    // order planReload gives them.
    struct {
        const char* name;
        std::vector<HostConfig> next;
        Names added, removed, changed;
    } cases[] = {
        {"same file", old.hosts, {}, {}, {}},
        {"lines moved only", {{"a", "127.0.1.1", 19730, 3128, 50}, {"b", "127.0.1.2", 19730, 3128, 9},
                              {"c", "127.0.1.3", 19730, 3128, 13}, {"d", "127.0.1.4", 19730, 3128, 17}},
         {}, {}, {}},
        {"one added at the end", {old.hosts[0], old.hosts[1], old.hosts[2], old.hosts[3],
                                  {"e", "127.0.1.5", 19730, 3128, 21}},
         {"e"}, {}, {}},
        {"two removed", {old.hosts[1], old.hosts[3]}, {}, {"a", "c"}, {}},
        {"address, port and proxy_port each count",
         {{"a", "127.0.1.9", 19730, 3128, 5}, {"b", "127.0.1.2", 19999, 3128, 9},
          {"c", "127.0.1.3", 19730, 8080, 13}, old.hosts[3]},
         {}, {}, {"a", "b", "c"}},
        {"renamed is removed plus added", {{"z", "127.0.1.1", 19730, 3128, 5}, old.hosts[1], old.hosts[2],
                                           old.hosts[3]},
         {"z"}, {"a"}, {}},
        {"everything replaced", {{"x", "127.0.2.1", 19730, 3128, 5}}, {"x"}, {"a", "b", "c", "d"}, {}},
        {"empty fleet", {}, {}, {"a", "b", "c", "d"}, {}},
    };
    // A renamed host has no old entry under its new name, so it shows up as one removal plus one
    // addition, not as a change.
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        ReloadPlan plan = planReload(old, fleetOf(c.next));
        EXPECT_EQ(names(plan.added), c.added);
        // plan.removed already holds names, while added and changed hold whole HostConfigs and go
        // through names() first.
        EXPECT_EQ(plan.removed, c.removed);
        EXPECT_EQ(names(plan.changed), c.changed);
        // No host edit, not even replacing the whole list, asks for a restart.
        EXPECT_TRUE(plan.restartOnly.empty());
    }
}

// Any change of where Redis is, sentinels included, takes a restart.
TEST(Reload, SentinelsTakeARestart) {
    Fleet old;
    // parseSentinelUrl writes through a reference, so the optional must hold a RedisUrl before it
    // is dereferenced. An empty returned string means the URL parsed.
    old.pool.redis = RedisUrl{};
    ASSERT_EQ(parseSentinelUrl("sentinel://127.0.0.1:26379,127.0.0.1:26380/mymaster/0", *old.pool.redis), "");
    const struct {
        const char* name;
        std::string url;
    } cases[] = {
        {"a sentinel more", "sentinel://127.0.0.1:26379,127.0.0.1:26380,127.0.0.1:26381/mymaster/0"},
        {"another master name", "sentinel://127.0.0.1:26379,127.0.0.1:26380/other/0"},
    };
    for (const auto& c : cases) {
        // A copy of old, so the Redis location is the only difference between the two fleets.
        Fleet next = old;
        ASSERT_EQ(parseSentinelUrl(c.url, *next.pool.redis), "") << c.name;
        // Adding a sentinel or naming another master both count as Redis moving, reported under
        // the single name "redis".
        EXPECT_EQ(planReload(old, next).restartOnly, std::vector<std::string>{"redis"}) << c.name;
    }
    EXPECT_TRUE(planReload(old, old).restartOnly.empty());
}

// Changes every live setting together with the three restart-only ones, and checks that each lands
// on the right side of the plan.
TEST(Reload, PoolSettingsLiveOrAtRestart) {
    Fleet old;
    old.pool.redis = RedisUrl{"127.0.0.1", 6379, 0, "", "", {}, ""};
    old.pool.key = "adsl";
    old.pool.api = {"127.0.0.1", 19731};
    old.pool.token = std::string("one");

    Fleet next = old;
    next.pool.interval = 5;
    next.pool.jitter = 0.5;
    next.pool.timeout = 7;
    next.pool.repeatWindow = 60;
    next.pool.maxRepeats = 1;
    next.pool.maxConcurrent = 99;
    next.pool.minLive = 2;
    next.pool.leaseTtl = 4;
    next.pool.token = std::string("two");
    next.pool.drain = 30;
    next.pool.banToken = std::string("crawler");
    next.pool.readToken = std::string("reader");
    next.pool.redis->port = 6380;
    next.pool.key = "other";
    next.pool.api.port = 20000;

    ReloadPlan plan = planReload(old, next);
    // The restart-only names come out in this fixed order, whatever order the edits were made in.
    EXPECT_EQ(plan.restartOnly, (std::vector<std::string>{"redis", "key", "api"}));
    // A setting that needs a restart is not applied live: plan.pool keeps the old port 6379, key
    // and api port.
    EXPECT_EQ(plan.pool.redis->port, 6379);
    EXPECT_EQ(plan.pool.key, "adsl");
    EXPECT_EQ(plan.pool.api.port, 19731);
    // Every other setting takes its new value in plan.pool straight away.
    EXPECT_EQ(plan.pool.interval, 5);
    EXPECT_EQ(plan.pool.jitter, 0.5);
    EXPECT_EQ(plan.pool.timeout, 7);
    EXPECT_EQ(plan.pool.repeatWindow, 60);
    EXPECT_EQ(plan.pool.maxRepeats, 1);
    EXPECT_EQ(plan.pool.maxConcurrent, 99);
    EXPECT_EQ(plan.pool.minLive, 2);
    EXPECT_EQ(plan.pool.leaseTtl, 4);
    EXPECT_EQ(plan.pool.token.value_or(""), "two");
    EXPECT_EQ(plan.pool.drain, 30);
    EXPECT_EQ(plan.pool.banToken.value_or(""), "crawler");
    EXPECT_EQ(plan.pool.readToken.value_or(""), "reader");

    // Dropping an optional setting follows the same split as changing one.
    Fleet dropped = old;
    dropped.pool.redis.reset();
    dropped.pool.token.reset();
    ReloadPlan memory = planReload(old, dropped);
    // Taking Redis out is still a change of where Redis is, so it waits for a restart and
    // plan.pool.redis stays set.
    EXPECT_EQ(memory.restartOnly, (std::vector<std::string>{"redis"}));
    EXPECT_TRUE(memory.pool.redis);
    EXPECT_FALSE(memory.pool.token) << "a token taken out refuses POSTs from then on";
}

// Any change to [check], including adding or removing it, is reported in checkChanged and takes
// effect without a restart.
TEST(Reload, CheckAppliesAtOnce) {
    CheckConfig base;
    base.url = "http://127.0.0.1/ip";
    base.host = "127.0.0.1";
    base.line = 3;
    // Copies base, applies the given edit and wraps the result, so each row differs from base in
    // one field. The credentials row sets user and password in one expression joined by the comma
    // operator.
    auto with = [&](auto change) {
        CheckConfig c = base;
        change(c);
        return std::optional<CheckConfig>(c);
    };
    const std::optional<CheckConfig> none;
    struct {
        const char* name;
        std::optional<CheckConfig> before, after;
        bool changed;
    } cases[] = {
        {"none before or after", none, none, false},
        {"the same", base, base, false},
        {"only its line moved", base, with([](CheckConfig& c) { c.line = 9; }), false},
        {"added", none, base, true},
        {"taken out", base, none, true},
        {"url", base, with([](CheckConfig& c) { c.url = "http://127.0.0.1/other"; }), true},
        {"expect_status", base, with([](CheckConfig& c) { c.expectStatus = 204; }), true},
        {"expect_ip", base, with([](CheckConfig& c) { c.expectIp = false; }), true},
        {"timeout", base, with([](CheckConfig& c) { c.timeout = 3; }), true},
        {"interval", base, with([](CheckConfig& c) { c.interval = 0; }), true},
        {"failures", base, with([](CheckConfig& c) { c.failures = 1; }), true},
        {"credentials", base, with([](CheckConfig& c) { c.user = "u", c.password = "p"; }), true},
        {"ca_file", base, with([](CheckConfig& c) { c.caFile = "/etc/ca.pem"; }), true},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fleet old, next;
        old.check = c.before;
        next.check = c.after;
        ReloadPlan plan = planReload(old, next);
        EXPECT_EQ(plan.checkChanged, c.changed);
        // plan.check is always the new [check], even when it is unchanged or absent.
        ASSERT_EQ(plan.check.has_value(), c.after.has_value()) << "the new [check] is the one that runs";
        if (plan.check) {
            EXPECT_EQ(plan.check->url, c.after->url);
        }
        // [check] edits never add to restartOnly.
        EXPECT_TRUE(plan.restartOnly.empty());
    }
}

}  // namespace
