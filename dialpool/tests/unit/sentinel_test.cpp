/*
 * Unit tests for the sentinel helpers. readMasterAddr reads the reply naming a master's address
 * and notMasterBecause reads a ROLE reply. readSwitchMaster and readPromotedSlave read event
 * messages, isReadOnlyError sorts error text, and preferSentinel reorders the sentinel list. Each
 * helper works only on a RedisValue or a string, so the cases build replies by hand with the four
 * builders below. Across these helpers an empty string means there is nothing wrong, and an empty
 * optional means there is no address.
 */
#include "sentinel.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace dialpool;

namespace {

// Each builder sets the type plus the one payload field that type uses, leaving the rest at their
// defaults.
RedisValue text(std::string s) {
    RedisValue v;
    v.type = RedisValue::Type::string;
    v.str = std::move(s);
    return v;
}
RedisValue number(long long n) {
    RedisValue v;
    v.type = RedisValue::Type::integer;
    v.integer = n;
    return v;
}
RedisValue error(std::string s) {
    RedisValue v;
    v.type = RedisValue::Type::error;
    v.str = std::move(s);
    return v;
}
RedisValue array(std::vector<RedisValue> elements) {
    RedisValue v;
    v.type = RedisValue::Type::array;
    v.elements = std::move(elements);
    return v;
}

// A default RedisValue stands for the answer about a master the sentinel does not know. The port
// must be a string of digits from 1 to 65535, and the host must be non-empty.
TEST(SentinelReplies, MasterAddress) {
    const struct {
        const char* name;
        RedisValue reply;
        std::string address;  // "" none
        std::string wrong;
    } cases[] = {
        {"an address", array({text("127.0.0.1"), text("6380")}), "127.0.0.1:6380", ""},
        {"a host name", array({text("redis-a.lan"), text("6379")}), "redis-a.lan:6379", ""},
        {"unknown name", RedisValue{}, "", "it does not monitor a master named mymaster"},
        {"an error", error("ERR unknown command 'SENTINEL'"), "", "it answered ERR unknown command 'SENTINEL'"},
        {"one element", array({text("127.0.0.1")}), "", "its answer is not an address"},
        {"port zero", array({text("127.0.0.1"), text("0")}), "", "its answer is not an address"},
        {"port too big", array({text("127.0.0.1"), text("65536")}), "", "its answer is not an address"},
        {"port with junk", array({text("127.0.0.1"), text("63x")}), "", "its answer is not an address"},
        {"an integer port", array({text("127.0.0.1"), number(6379)}), "", "its answer is not an address"},
        {"no host", array({text(""), text("6379")}), "", "its answer is not an address"},
    };
    for (const auto& c : cases) {
        MasterAnswer answer = readMasterAddr(c.reply, "mymaster");
        EXPECT_EQ(answer.master ? hostPortText(*answer.master) : "", c.address) << c.name;
        EXPECT_EQ(answer.wrong, c.wrong) << c.name;
    }
}

TEST(SentinelReplies, RoleSaysWhetherItIsTheMaster) {
    const struct {
        const char* name;
        RedisValue reply;
        // Empty when the node is the master; otherwise the reason it cannot take writes.
        std::string because;
    } cases[] = {
        {"master", array({text("master"), number(3129659), array({array({text("127.0.0.1"), text("6380"), text("3129242")})})}),
         ""},
        {"replica (its master's port is an integer)",
         array({text("slave"), text("127.0.0.1"), number(6380), text("connected"), number(3167038)}),
         "it is a replica of 127.0.0.1:6380"},
        {"sentinel", array({text("sentinel"), array({text("mymaster")})}), "it is a sentinel, not a data node"},
        {"ROLE not allowed", error("NOPERM this user has no permissions to run the 'role' command"),
         "ROLE failed: NOPERM this user has no permissions to run the 'role' command"},
        {"not an array", text("OK"), "its answer to ROLE is not a role"},
        {"empty array", array({}), "its answer to ROLE is not a role"},
    };
    for (const auto& c : cases) EXPECT_EQ(notMasterBecause(c.reply), c.because) << c.name;
}

// The message needs exactly five words: master name, old host, old port, new host and new port.
// Only the new address is returned, and only when the first word equals the name as a whole word.
TEST(SentinelReplies, SwitchMasterForThisMasterOnly) {
    const struct {
        const char* name;
        std::string message;
        std::string address;
    } cases[] = {
        {"this master", "mymaster 127.0.0.1 6379 127.0.0.1 6380", "127.0.0.1:6380"},
        {"another master", "other 127.0.0.1 6379 127.0.0.1 6380", ""},
        {"a name that only begins the same", "mymaster2 127.0.0.1 6379 127.0.0.1 6380", ""},
        {"a word missing", "mymaster 127.0.0.1 6379 127.0.0.1", ""},
        {"a word more", "mymaster 127.0.0.1 6379 127.0.0.1 6380 x", ""},
        {"bad port", "mymaster 127.0.0.1 6379 127.0.0.1 63a0", ""},
    };
    for (const auto& c : cases) {
        auto to = readSwitchMaster(c.message, "mymaster");
        EXPECT_EQ(to ? hostPortText(*to) : "", c.address) << c.name;
    }
}

// Only a message whose first word is "slave" and whose name after "@" matches counts. The address
// comes from its third and fourth words, and every word must be present.
TEST(SentinelReplies, PromotedSlaveForThisMasterOnly) {
    const struct {
        const char* name;
        std::string message;
        std::string address;
    } cases[] = {
        {"this master", "slave 127.0.0.1:6380 127.0.0.1 6380 @ mymaster 127.0.0.1 6379", "127.0.0.1:6380"},
        {"another master", "slave 127.0.0.1:6380 127.0.0.1 6380 @ other 127.0.0.1 6379", ""},
        {"not a replica", "sentinel 127.0.0.1:26380 127.0.0.1 26380 @ mymaster 127.0.0.1 6379", ""},
        {"a word missing", "slave 127.0.0.1:6380 127.0.0.1 6380 @ mymaster 127.0.0.1", ""},
        {"bad port", "slave 127.0.0.1:6380 127.0.0.1 x @ mymaster 127.0.0.1 6379", ""},
    };
    for (const auto& c : cases) {
        auto to = readPromotedSlave(c.message, "mymaster");
        EXPECT_EQ(to ? hostPortText(*to) : "", c.address) << c.name;
    }
}

// READONLY counts at the start of the text or after "-" inside a script error; an ERR that merely
// quotes the word does not count.
TEST(SentinelReplies, ReadOnlyPlainOrFromAScript) {
    const struct {
        std::string error;
        bool readOnly;
    } cases[] = {
        {"READONLY You can't write against a read only replica.", true},
        {"ERR Error running script (call to f_8b2b): @user_script:1: @user_script: 1: -READONLY You can't write "
         "against a read only replica.",
         true},
        {"NOAUTH Authentication required.", false},
        {"ERR unknown command 'READONLY', with args beginning with: ", false},
        {"LOADING Redis is loading the dataset in memory", false},
    };
    for (const auto& c : cases) EXPECT_EQ(isReadOnlyError(c.error), c.readOnly) << c.error;
}

// Moves the entry at the answered index to the front and keeps the others in their old order. An
// index past the end leaves the list as it was.
TEST(SentinelOrder, TheOneThatAnsweredGoesFirst) {
    const HostPort a{"a", 1}, b{"b", 2}, c{"c", 3};
    const struct {
        std::size_t answered;
        std::vector<HostPort> order;
    } cases[] = {
        {0, {a, b, c}},
        {1, {b, a, c}},
        {2, {c, a, b}},
        {3, {a, b, c}},  // none of them
    };
    for (const auto& k : cases) {
        std::vector<HostPort> order{a, b, c};
        preferSentinel(order, k.answered);
        EXPECT_TRUE(order == k.order) << k.answered;
    }
}

}  // namespace
