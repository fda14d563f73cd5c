#include "fleet.h"

#include <gtest/gtest.h>

#include <string>

using dialpool::hostPortText;
using dialpool::parseRedisUrl;
using dialpool::parseSentinelUrl;
using dialpool::RedisUrl;
using dialpool::redisUrlShown;
using dialpool::redisWhere;

namespace {

TEST(RedisUrl, UserAndPasswordArePercentDecoded) {
    const struct {
        const char* name;
        std::string url;
        std::string user, password, host;
        int port, db;
    } cases[] = {
        {"no credentials", "redis://127.0.0.1", "", "", "127.0.0.1", 6379, 0},
        {"password only, plain", "redis://:secret@127.0.0.1:6390/2", "", "secret", "127.0.0.1", 6390, 2},
        {"password without a colon", "redis://secret@127.0.0.1", "", "secret", "127.0.0.1", 6379, 0},
        {"user and password", "redis://pool:secret@redis.lan:6380/1", "pool", "secret", "redis.lan", 6380, 1},
        {"encoded @ : / and %", "redis://:p%40ss%3Aw%2Frd%25@127.0.0.1/0", "", "p@ss:w/rd%", "127.0.0.1", 6379, 0},
        {"encoded space and plus kept apart", "redis://:a%20b+c@127.0.0.1", "", "a b+c", "127.0.0.1", 6379, 0},
        {"lower- and upper-case hex", "redis://:%3a%3A@127.0.0.1", "", "::", "127.0.0.1", 6379, 0},
        {"encoded colon in the user", "redis://a%3Ab:pw@127.0.0.1", "a:b", "pw", "127.0.0.1", 6379, 0},
        {"UTF-8 in the password", "redis://:%E5%AF%86%E7%A0%81@127.0.0.1", "", "密码", "127.0.0.1", 6379, 0},
        {"raw @ in the password: the last @ ends it", "redis://:p@ss@127.0.0.1", "", "p@ss", "127.0.0.1", 6379, 0},
        {"raw colon in the password", "redis://u:a:b@127.0.0.1", "u", "a:b", "127.0.0.1", 6379, 0},
        {"empty password after the user", "redis://u:@127.0.0.1", "u", "", "127.0.0.1", 6379, 0},
    };
    for (const auto& c : cases) {
        RedisUrl url;
        ASSERT_TRUE(parseRedisUrl(c.url, url)) << c.name;
        EXPECT_EQ(url.user, c.user) << c.name;
        EXPECT_EQ(url.password, c.password) << c.name;
        EXPECT_EQ(url.host, c.host) << c.name;
        EXPECT_EQ(url.port, c.port) << c.name;
        EXPECT_EQ(url.db, c.db) << c.name;
    }
}

TEST(RedisUrl, BadEscapesAndFormsAreRefused) {
    const struct {
        const char* name;
        std::string url;
    } cases[] = {
        {"% at the end", "redis://:secret%@127.0.0.1"},
        {"% with one digit", "redis://:secret%4@127.0.0.1"},
        {"% with no hex", "redis://:se%zzcret@127.0.0.1"},
        {"bad escape in the user", "redis://u%g1:pw@127.0.0.1"},
        {"other scheme", "http://127.0.0.1:6379"},
        {"port out of range", "redis://127.0.0.1:70000"},
        {"db not a number", "redis://127.0.0.1/x"},
        {"no host", "redis://:pw@"},
    };
    for (const auto& c : cases) {
        RedisUrl url;
        EXPECT_FALSE(parseRedisUrl(c.url, url)) << c.name;
    }
}

TEST(SentinelUrl, SentinelsMasterAndCredentials) {
    const struct {
        const char* name;
        std::string url;
        std::string sentinels, master;
        int db;
        std::string user, password;
    } cases[] = {
        {"three sentinels", "sentinel://127.0.0.1:26379,127.0.0.1:26380,127.0.0.1:26381/mymaster/0",
         "127.0.0.1:26379 127.0.0.1:26380 127.0.0.1:26381", "mymaster", 0, "", ""},
        {"default port, password, database", "sentinel://:secret@10.0.0.1,10.0.0.2:26380/pool.main/3",
         "10.0.0.1:26379 10.0.0.2:26380", "pool.main", 3, "", "secret"},
        {"user, encoded password, no database", "sentinel://pool:p%40ss%2Fw@s1.lan:26379/m", "s1.lan:26379", "m",
         0, "pool", "p@ss/w"},
        {"closing slash", "sentinel://127.0.0.1/m_1-x/", "127.0.0.1:26379", "m_1-x", 0, "", ""},
    };
    for (const auto& c : cases) {
        RedisUrl url;
        ASSERT_EQ(parseSentinelUrl(c.url, url), "") << c.name;
        std::string sentinels;
        for (const auto& s : url.sentinels) sentinels += (sentinels.empty() ? "" : " ") + hostPortText(s);
        EXPECT_EQ(sentinels, c.sentinels) << c.name;
        EXPECT_EQ(url.master, c.master) << c.name;
        EXPECT_EQ(url.db, c.db) << c.name;
        EXPECT_EQ(url.user, c.user) << c.name;
        EXPECT_EQ(url.password, c.password) << c.name;
        EXPECT_TRUE(url.viaSentinels()) << c.name;
    }
    RedisUrl url;
    ASSERT_EQ(parseSentinelUrl("sentinel://:pw@127.0.0.1,127.0.0.2:26380/mymaster/2", url), "");
    EXPECT_EQ(redisWhere(url), "master mymaster via sentinels 127.0.0.1:26379,127.0.0.2:26380/2");
}

TEST(SentinelUrl, BadFormsSayWhatIsWrong) {
    const struct {
        const char* name;
        std::string url;
        std::string wrong;
    } cases[] = {
        {"no sentinel", "sentinel:///mymaster", "no sentinel address"},
        {"no master", "sentinel://127.0.0.1:26379", "no master name after the sentinels"},
        {"empty master", "sentinel://127.0.0.1:26379/", "no master name after the sentinels"},
        {"two commas", "sentinel://127.0.0.1,,127.0.0.2/m", "an empty sentinel address (two commas, or one at an end)"},
        {"comma at the end", "sentinel://127.0.0.1,/m", "an empty sentinel address (two commas, or one at an end)"},
        {"port zero", "sentinel://127.0.0.1:0/m", "bad sentinel port in \"127.0.0.1:0\" (1..65535)"},
        {"port not a number", "sentinel://127.0.0.1:x/m", "bad sentinel port in \"127.0.0.1:x\" (1..65535)"},
        {"bad address", "sentinel://127.0.0.1,1.2.3.999/m",
         "bad sentinel address \"1.2.3.999\" (an IPv4 address or host name, then :PORT)"},
        {"the same sentinel twice, once by its default port", "sentinel://127.0.0.1,127.0.0.1:26379/m",
         "sentinel 127.0.0.1:26379 is listed twice"},
        {"space in the master name", "sentinel://127.0.0.1/my master",
         "bad master name \"my master\" (letters, digits, '.', '_' and '-')"},
        {"database not a number", "sentinel://127.0.0.1/m/x", "bad database number \"x\""},
        {"a path after the database", "sentinel://127.0.0.1/m/0/1", "bad database number \"0/1\""},
        {"database too long", "sentinel://127.0.0.1/m/123456", "bad database number \"123456\""},
        {"bad escape", "sentinel://:pw%zz@127.0.0.1/m", "a bad %-escape in the user or password (%XX, two hex digits)"},
        {"other scheme", "redis://127.0.0.1/m", "it must start with sentinel://"},
    };
    for (const auto& c : cases) {
        RedisUrl url;
        EXPECT_EQ(parseSentinelUrl(c.url, url), c.wrong) << c.name;
    }
}

TEST(RedisUrl, ShownWithoutThePassword) {
    const struct {
        std::string url, shown;
    } cases[] = {
        {"redis://:secret@127.0.0.1", "redis://:***@127.0.0.1"},
        {"redis://pool:secret@h/0", "redis://pool:***@h/0"},
        {"redis://secret@h", "redis://***@h"},
        {"sentinel://:p@ss@a,b/m", "sentinel://:***@a,b/m"},
        {"redis://127.0.0.1:6379/0", "redis://127.0.0.1:6379/0"},
        {"http://x", "http://x"},
        {"no scheme @ all", "no scheme @ all"},
    };
    for (const auto& c : cases) EXPECT_EQ(redisUrlShown(c.url), c.shown) << c.url;
}

}  // namespace
