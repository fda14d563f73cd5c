/*
 * Checks that each pool change builds exactly the expected Redis pipeline. Most changes are one
 * EVALSHA of the pool-write script, whose arguments script rebuilds. Clearing, pruning and
 * forgetting sightings use plain HDEL, PUBLISH, ZRANGEBYSCORE and ZREM instead. Other tests check
 * that the script is loaded with SCRIPT LOAD and called by its SHA, and that readPoolWrite keeps
 * only well-formed refusals.
 */
#include "pool_commands.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace dialpool;

namespace {

// An empty proxy makes a redialling record and any other proxy a live one; the owner matches the
// PoolKeys owner that the cases use.
HostRecord record(const std::string& name, const std::string& proxy) {
    HostRecord r;
    r.name = name;
    r.address = "10.0.0.1";
    r.port = 19730;
    r.proxyPort = 3128;
    r.state = proxy.empty() ? "redialling" : "live";
    r.proxy = proxy;
    r.owner = "me";
    return r;
}

// The script's fixed arguments, then what the step adds.
RedisCommand script(std::vector<std::string> leases, std::size_t sightings, std::size_t events,
                    std::vector<std::string> rest) {
    // Layout: the SHA, the number of lease keys, the lease keys, the owner and the key names under
    // the "adsl" prefix, kEventsKept minus one, the counts of sightings and events, then the
    // step's own arguments.
    RedisCommand c{"EVALSHA", poolWriteSha(), std::to_string(leases.size())};
    c.insert(c.end(), leases.begin(), leases.end());
    for (const char* a : {"me", "adsl", "adsl:hosts", "adsl:pool", "adsl:seen", "adsl:seen:t", "adsl:events"})
        c.push_back(a);
    c.push_back(std::to_string(kEventsKept - 1));
    c.push_back(std::to_string(sightings));
    c.push_back(std::to_string(events));
    c.insert(c.end(), rest.begin(), rest.end());
    return c;
}

TEST(PoolCommands, EachChangeWritesExactlyThese) {
    const PoolKeys keys("adsl", "me");
    const HostRecord withdrawn = record("adsl1", "");
    const HostRecord live = record("adsl1", "1.2.3.4:3128");
    const HostRecord other = record("adsl2", "");
    const RedialEvent event{1700000000.5, "adsl1", 3.2, "ip", "1.2.3.4"};
    const Sighting sighting{1700000000.5, "adsl1"};
    // The sighting time 1700000000.5 s is passed in milliseconds, 1700000000500, both alone and
    // before the host name; prune asks for entries scored below that, the "(" making the bound
    // exclusive.
    const std::string seen = "1700000000500 adsl1", ms = "1700000000500";
    // From the cases, each host adds four arguments. They are its name, a pool change ("-" to
    // drop, "+address:port" to add, "" for none), its record JSON ("-" when removed) and the
    // message to publish. A withdrawn record that redialled again changes nothing in the pool.
    struct Case {
        const char* name;
        Pipeline got;
        Pipeline expected;
    } cases[] = {
        {"withdraw", withdrawPipeline(keys, withdrawn),
         {script({"adsl:lease:adsl1"}, 0, 0, {"adsl1", "-", recordJson(withdrawn), "-adsl1"})}},
        {"publish", publishPipeline(keys, live, "1.2.3.4", sighting, event),
         {script({"adsl:lease:adsl1"}, 1, 1,
                 {"adsl1", "+1.2.3.4:3128", recordJson(live), "+adsl1 1.2.3.4:3128", "1.2.3.4", seen, ms,
                  eventJson(event)})}},
        {"a repeat redialled again publishes nothing", publishPipeline(keys, withdrawn, "1.2.3.4", sighting, event),
         {script({"adsl:lease:adsl1"}, 1, 1,
                 {"adsl1", "", recordJson(withdrawn), "", "1.2.3.4", seen, ms, eventJson(event)})}},
        {"failure", failurePipeline(keys, withdrawn, event),
         {script({"adsl:lease:adsl1"}, 0, 1, {"adsl1", "", recordJson(withdrawn), "", eventJson(event)})}},
        {"rewrite", rewritePipeline(keys, {live, other}, History{{{"5.6.7.8", sighting}}, {event}}),
         {script({"adsl:lease:adsl1", "adsl:lease:adsl2"}, 1, 1,
                 {"adsl1", "+1.2.3.4:3128", recordJson(live), "+adsl1 1.2.3.4:3128", "adsl2", "-",
                  recordJson(other), "-adsl2", "5.6.7.8", seen, ms, eventJson(event)}),
          {"HKEYS", "adsl"},
          {"HKEYS", "adsl:hosts"}}},
        {"rewrite with nothing held", rewritePipeline(keys, {}, {}), {{"HKEYS", "adsl"}, {"HKEYS", "adsl:hosts"}}},
        {"remove", removePipeline(keys, {"a", "b"}),
         {script({"adsl:lease:a", "adsl:lease:b"}, 0, 0, {"a", "-", "-", "-a", "b", "-", "-", "-b"})}},
        {"clear names not in the fleet", clearPipeline(keys, {"x", "y"}, {"x"}),
         {{"HDEL", "adsl", "x", "y"}, {"PUBLISH", "adsl:pool", "me\n-x\n-y"}, {"HDEL", "adsl:hosts", "x"}}},
        {"adopt", adoptPipeline(keys, {"adsl2"}, {live, other}),
         {script({"adsl:lease:adsl1", "adsl:lease:adsl2"}, 0, 0,
                 {"adsl1", "", recordJson(live), "", "adsl2", "-", recordJson(other), "-adsl2"})}},
        {"prune", prunePipeline(keys, 1700000000.5, 1000),
         {{"ZRANGEBYSCORE", "adsl:seen:t", "-inf", "(1700000000500", "LIMIT", "0", "1000"}}},
        {"forget sightings", forgetSightingsPipeline(keys, {"1.1.1.1", "2.2.2.2"}),
         {{"HDEL", "adsl:seen", "1.1.1.1", "2.2.2.2"}, {"ZREM", "adsl:seen:t", "1.1.1.1", "2.2.2.2"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.got, c.expected);
    }
}

// A SHA-1 written as 40 lowercase hex digits.
TEST(PoolCommands, TheScriptIsCalledByItsSha) {
    EXPECT_EQ(loadPoolWrite(), (RedisCommand{"SCRIPT", "LOAD", kPoolWriteScript}));
    EXPECT_EQ(poolWriteSha().size(), 40u);
    EXPECT_EQ(poolWriteSha().find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST(PoolCommands, RefusalsAreReadDefensively) {
    auto integer = [](long long v) {
        RedisValue r;
        r.type = RedisValue::Type::integer;
        r.integer = v;
        return r;
    };
    auto text = [](const std::string& s) {
        RedisValue r;
        r.type = RedisValue::Type::string;
        r.str = s;
        return r;
    };
    // The reply is read as pairs of a one-based position and its holder. With 2 positions, (2,
    // "host-9-a") becomes position 1, while positions 3 and 0 and the string "1" are skipped.
    RedisValue reply;
    reply.type = RedisValue::Type::array;
    reply.elements = {integer(2), text("host-9-a"), integer(3), text(""), integer(0), text("x"), text("1"), text("")};
    const auto refused = readPoolWrite(reply, 2);
    ASSERT_EQ(refused.size(), 1u) << "3 and 0 are out of range, \"1\" is no position";
    EXPECT_EQ(refused[0].position, 1u);
    EXPECT_EQ(refused[0].holder, "host-9-a");
    reply.elements.push_back(integer(1));  // a position without its holder
    EXPECT_EQ(readPoolWrite(reply, 2).size(), 1u);
}

}  // namespace
