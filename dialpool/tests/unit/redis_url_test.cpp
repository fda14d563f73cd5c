#include "fleet.h"

#include <gtest/gtest.h>

#include <string>

using dialpool::parseRedisUrl;
using dialpool::RedisUrl;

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

}  // namespace
