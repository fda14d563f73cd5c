#include "redis_link.h"

#include <gtest/gtest.h>

#include <hiredis/hiredis.h>

#include <string>
#include <vector>

using namespace dialpool;

namespace {

// What the link sends must be what hiredis itself would send.
TEST(RedisWire, CommandsAreWrittenAsHiredisWritesThem) {
    const RedisCommand cases[] = {
        {"PING"},
        {"HSET", "adsl:hosts", "adsl1", R"({"name":"adsl1","region":"广东省深圳市"})"},
        {"PUBLISH", "adsl:pool", "owner\n+adsl1 1.2.3.4:3128\n-adsl2"},
        {"SET", "", std::string("a\0b\r\n", 5)},
        {"LPUSH", "k", std::string(70000, 'x')},
    };
    for (const RedisCommand& command : cases) {
        SCOPED_TRACE(command[0] + " with " + std::to_string(command.size()) + " args");
        std::vector<const char*> argv;
        std::vector<std::size_t> lens;
        for (const std::string& arg : command) {
            argv.push_back(arg.data());
            lens.push_back(arg.size());
        }
        char* expected = nullptr;
        const int length = redisFormatCommandArgv(&expected, static_cast<int>(argv.size()), argv.data(), lens.data());
        ASSERT_GT(length, 0);
        std::string ours = "prefix";
        appendCommand(ours, command);
        EXPECT_EQ(ours, "prefix" + std::string(expected, static_cast<std::size_t>(length)));
        redisFreeCommand(expected);
    }
}

}  // namespace
