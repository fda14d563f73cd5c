#include "pool_commands.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace dialpool;

namespace {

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

TEST(PoolCommands, EachChangeWritesExactlyThese) {
    const PoolKeys keys("adsl", "me");
    const HostRecord withdrawn = record("adsl1", "");
    const HostRecord live = record("adsl1", "1.2.3.4:3128");
    const RedialEvent event{1700000000.5, "adsl1", 3.2, "ip", "1.2.3.4"};
    const Sighting sighting{1700000000.5, "adsl1"};
    const std::string trim = std::to_string(kEventsKept - 1);
    struct Case {
        const char* name;
        Pipeline got;
        Pipeline expected;
    } cases[] = {
        {"withdraw", withdrawPipeline(keys, withdrawn),
         {{"HDEL", "adsl", "adsl1"},
          {"PUBLISH", "adsl:pool", "me\n-adsl1"},
          {"HSET", "adsl:hosts", "adsl1", recordJson(withdrawn)}}},
        {"publish", publishPipeline(keys, live, "1.2.3.4", sighting, event),
         {{"HSET", "adsl", "adsl1", "1.2.3.4:3128"},
          {"PUBLISH", "adsl:pool", "me\n+adsl1 1.2.3.4:3128"},
          {"HSET", "adsl:hosts", "adsl1", recordJson(live)},
          {"HSET", "adsl:seen", "1.2.3.4", "1700000000500 adsl1"},
          {"ZADD", "adsl:seen:t", "1700000000500", "1.2.3.4"},
          {"LPUSH", "adsl:events", eventJson(event)},
          {"LTRIM", "adsl:events", "0", trim}}},
        {"a repeat redialled again publishes nothing", publishPipeline(keys, withdrawn, "1.2.3.4", sighting, event),
         {{"HSET", "adsl:hosts", "adsl1", recordJson(withdrawn)},
          {"HSET", "adsl:seen", "1.2.3.4", "1700000000500 adsl1"},
          {"ZADD", "adsl:seen:t", "1700000000500", "1.2.3.4"},
          {"LPUSH", "adsl:events", eventJson(event)},
          {"LTRIM", "adsl:events", "0", trim}}},
        {"failure", failurePipeline(keys, withdrawn, event),
         {{"HSET", "adsl:hosts", "adsl1", recordJson(withdrawn)},
          {"LPUSH", "adsl:events", eventJson(event)},
          {"LTRIM", "adsl:events", "0", trim}}},
        {"rewrite", rewritePipeline(keys, {live, record("adsl2", "")}, {{"5.6.7.8", sighting}}, {event}),
         {{"HDEL", "adsl", "adsl2"},
          {"HSET", "adsl", "adsl1", "1.2.3.4:3128"},
          {"PUBLISH", "adsl:pool", "me\n+adsl1 1.2.3.4:3128\n-adsl2"},
          {"HSET", "adsl:hosts", "adsl1", recordJson(live), "adsl2", recordJson(record("adsl2", ""))},
          {"HSET", "adsl:seen", "5.6.7.8", "1700000000500 adsl1"},
          {"ZADD", "adsl:seen:t", "1700000000500", "5.6.7.8"},
          {"LPUSH", "adsl:events", eventJson(event)},
          {"LTRIM", "adsl:events", "0", trim},
          {"HKEYS", "adsl"},
          {"HKEYS", "adsl:hosts"}}},
        {"rewrite with nothing held", rewritePipeline(keys, {}, {}, {}), {{"HKEYS", "adsl"}, {"HKEYS", "adsl:hosts"}}},
        {"remove", removePipeline(keys, {"a", "b"}, {"a"}),
         {{"HDEL", "adsl", "a", "b"}, {"PUBLISH", "adsl:pool", "me\n-a\n-b"}, {"HDEL", "adsl:hosts", "a"}}},
        {"remove records only", removePipeline(keys, {}, {"x"}), {{"HDEL", "adsl:hosts", "x"}}},
        {"adopt", adoptPipeline(keys, {"adsl2"}, {live}),
         {{"HDEL", "adsl", "adsl2"},
          {"PUBLISH", "adsl:pool", "me\n-adsl2"},
          {"HSET", "adsl:hosts", "adsl1", recordJson(live)}}},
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

}  // namespace
