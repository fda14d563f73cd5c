#include "mirror.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace dialpool;

namespace {

TEST(Mirror, MessagesRoundTripAndMalformedOnesAreRefused) {
    const std::vector<PoolChange> changes = {{"adsl1", "1.2.3.4:3128"}, {"adsl2", ""}, {"a.b-c_9", "5.6.7.8:1"}};
    const auto parsed = parsePoolMessage(poolMessage("host-42-ab", changes));
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->owner, "host-42-ab");
    ASSERT_EQ(parsed->changes.size(), changes.size());
    for (std::size_t k = 0; k < changes.size(); ++k) {
        EXPECT_EQ(parsed->changes[k].name, changes[k].name);
        EXPECT_EQ(parsed->changes[k].proxy, changes[k].proxy);
    }
    for (const char* bad : {"", "\n-adsl1", "o\n", "o\n-", "o\n+adsl1", "o\n+adsl1 ", "o\n+ 1.2.3.4:1", "o\n*adsl1",
                            "o\n-adsl1\n"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(parsePoolMessage(bad));
    }
}

// The HGETALL ran somewhere among the messages heard since the
// subscription; replaying all of them on top must end at Redis' state
// after the last one, wherever the read fell.
TEST(Mirror, SeedEndsAtTheLatestStateWhereverTheReadFell) {
    const std::string self = "me";
    struct Step {
        std::string owner;
        PoolChange change;
    };
    const std::vector<Step> history = {
        {"a", {"x", ""}},        {"b", {"y", "2.2.2.2:1"}}, {"a", {"x", "1.1.1.1:1"}}, {"b", {"y", ""}},
        {"a", {"z", "3.3.3.3:1"}}, {"a", {"x", ""}},         {"b", {"w", "4.4.4.4:1"}}, {"a", {"z", "3.3.3.4:1"}},
    };
    // Redis before the subscription: x and y published, v too (nobody touches it).
    const PoolEntries before = {{"x", "9.9.9.9:1"}, {"y", "8.8.8.8:1"}, {"v", "7.7.7.7:1"}};
    PoolEntries latest = before;
    for (const Step& s : history) applyPoolMessage(latest, {s.owner, {s.change}});
    EXPECT_EQ(latest, (PoolEntries{{"z", "3.3.3.4:1"}, {"w", "4.4.4.4:1"}, {"v", "7.7.7.7:1"}}));

    std::vector<std::string> heard;
    for (const Step& s : history) heard.push_back(poolMessage(s.owner, {s.change}));
    for (std::size_t readAfter = 0; readAfter <= history.size(); ++readAfter) {
        SCOPED_TRACE("HGETALL after " + std::to_string(readAfter) + " changes");
        PoolEntries read = before;
        for (std::size_t k = 0; k < readAfter; ++k) applyPoolMessage(read, {history[k].owner, {history[k].change}});
        EXPECT_EQ(seedPool(read, heard, self), latest);
    }
}

TEST(Mirror, OwnMessagesAndGarbageAreSkipped) {
    // Own changes were applied when made; a late echo of an older one must
    // not undo a newer local state.
    PoolEntries entries = {{"x", "1.1.1.1:1"}};
    const std::vector<std::string> heard = {poolMessage("me", {{"x", ""}}), "not a message",
                                            poolMessage("other", {{"y", "2.2.2.2:1"}, {"q", ""}})};
    EXPECT_EQ(seedPool(entries, heard, "me"), (PoolEntries{{"x", "1.1.1.1:1"}, {"y", "2.2.2.2:1"}}));
}

}  // namespace

namespace {

// Other controllers' regions travel in their messages; a machine's text
// can never start a line of its own there.
TEST(Mirror, RegionsTravelAndCannotForgeALine) {
    const std::vector<PoolChange> changes = {
        {"adsl1", "1.2.3.4:3128", "广东省深圳市 电信"},
        {"adsl2", "5.6.7.8:3128", "x\n+adsl9 6.6.6.6:1\r\t"},
        {"adsl3", "", "ignored when withdrawn"},
    };
    const std::string text = poolMessage("me", changes);
    EXPECT_EQ(text, "me\n+adsl1 1.2.3.4:3128 广东省深圳市 电信\n+adsl2 5.6.7.8:3128 x +adsl9 6.6.6.6:1  \n-adsl3");
    const auto parsed = parsePoolMessage(text);
    ASSERT_TRUE(parsed);
    ASSERT_EQ(parsed->changes.size(), 3u);
    EXPECT_EQ(parsed->changes[0].proxy, "1.2.3.4:3128");
    EXPECT_EQ(parsed->changes[0].region, "广东省深圳市 电信");
    EXPECT_EQ(parsed->changes[1].proxy, "5.6.7.8:3128");
    EXPECT_EQ(parsed->changes[2].proxy, "");
}

}  // namespace
