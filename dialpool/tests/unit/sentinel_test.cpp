#include "sentinel.h"

#include <gtest/gtest.h>

#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "master_locator.h"

using namespace dialpool;

namespace {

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

// -- the locator against stand-in sentinels on loopback ---------------------------

// Accepts connections and answers each read with `reply` (nothing when
// silent); counts the connections.
class FakeSentinel {
public:
    FakeSentinel(asio::io_context& io, std::string reply, bool silent = false)
        : acceptor_(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
          reply_(std::move(reply)),
          silent_(silent) {
        accept();
    }
    HostPort address() const { return {"127.0.0.1", acceptor_.local_endpoint().port()}; }
    int connections = 0;
    std::string heard;

private:
    struct Peer {
        explicit Peer(asio::io_context& io) : socket(io) {}
        asio::ip::tcp::socket socket;
        char buffer[4096];
    };

    void accept() {
        auto peer = std::make_shared<Peer>(static_cast<asio::io_context&>(acceptor_.get_executor().context()));
        acceptor_.async_accept(peer->socket, [this, peer](const asio::error_code& ec) {
            if (ec) return;
            ++connections;
            read(peer);
            accept();
        });
    }

    void read(const std::shared_ptr<Peer>& peer) {
        peer->socket.async_read_some(asio::buffer(peer->buffer), [this, peer](const asio::error_code& ec, std::size_t n) {
            if (ec) return;
            heard.append(peer->buffer, n);
            if (!silent_) asio::write(peer->socket, asio::buffer(reply_));
            read(peer);
        });
    }

    asio::ip::tcp::acceptor acceptor_;
    std::string reply_;
    bool silent_;
};

// A port nothing listens on.
HostPort closedPort(asio::io_context& io) {
    asio::ip::tcp::acceptor probe(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    return {"127.0.0.1", probe.local_endpoint().port()};
}

const std::string kAnswer6390 = "*2\r\n$9\r\n127.0.0.1\r\n$4\r\n6390\r\n";

struct Found {
    bool done = false;
    std::optional<HostPort> master;
    std::string why;
    double seconds = 0;
};

Found findWith(asio::io_context& io, MasterLocator& locator) {
    Found found;
    const auto began = std::chrono::steady_clock::now();
    locator.find([&](std::optional<HostPort> master, const std::string& why) {
        found = {true, master, why,
                 std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count()};
    });
    const auto deadline = began + std::chrono::seconds(10);
    while (!found.done && std::chrono::steady_clock::now() < deadline) io.run_one_for(std::chrono::milliseconds(50));
    return found;
}

RedisUrl urlOf(std::vector<HostPort> sentinels, std::string password = "") {
    RedisUrl url;
    url.sentinels = std::move(sentinels);
    url.master = "mymaster";
    url.password = std::move(password);
    return url;
}

TEST(MasterLocator, PassesOverDeadAndSilentSentinelsThenAsksTheOneThatAnsweredFirst) {
    asio::io_context io;
    FakeSentinel silent(io, "", true);
    FakeSentinel unknowing(io, "*-1\r\n");
    FakeSentinel good(io, kAnswer6390);
    const HostPort dead = closedPort(io);
    MasterLocator locator(io, urlOf({dead, silent.address(), unknowing.address(), good.address()}));

    Found first = findWith(io, locator);
    ASSERT_TRUE(first.done);
    ASSERT_TRUE(first.master) << first.why;
    EXPECT_EQ(hostPortText(*first.master), "127.0.0.1:6390");
    EXPECT_GE(first.seconds, 0.9) << "the silent one is given its deadline";
    EXPECT_LT(first.seconds, 5);
    EXPECT_NE(good.heard.find("get-master-addr-by-name"), std::string::npos);
    EXPECT_EQ(good.heard.find("AUTH"), std::string::npos) << "no password, no AUTH";

    Found again = findWith(io, locator);
    ASSERT_TRUE(again.master);
    EXPECT_LT(again.seconds, 0.5) << "the one that answered is asked first";
    EXPECT_EQ(good.connections, 2);
    EXPECT_EQ(silent.connections, 1);
    EXPECT_EQ(unknowing.connections, 1);
}

TEST(MasterLocator, SaysWhatEachSentinelSaidWhenNoneNamesTheMaster) {
    asio::io_context io;
    FakeSentinel unknowing(io, "+OK\r\n*-1\r\n");
    // A sentinel with a password: AUTH refused, then NOAUTH.
    FakeSentinel guarded(io, "-WRONGPASS invalid username-password pair\r\n-NOAUTH Authentication required.\r\n");
    const HostPort dead = closedPort(io);
    MasterLocator locator(io, urlOf({unknowing.address(), guarded.address(), dead}, "secret"));

    Found found = findWith(io, locator);
    ASSERT_TRUE(found.done);
    EXPECT_FALSE(found.master);
    const std::string& why = found.why;
    EXPECT_EQ(why.rfind("no sentinel named the master mymaster: ", 0), 0u) << why;
    EXPECT_NE(why.find(hostPortText(unknowing.address()) + ": it does not monitor a master named mymaster"),
              std::string::npos)
        << why;
    EXPECT_NE(why.find(hostPortText(guarded.address()) + ": refused the password of the redis URL (WRONGPASS"),
              std::string::npos)
        << why;
    EXPECT_NE(why.find(hostPortText(dead) + ": Connection refused"), std::string::npos) << why;
    EXPECT_NE(guarded.heard.find("secret"), std::string::npos) << "the password goes to the sentinels too";
}

TEST(MasterLocator, FollowsSwitchMasterOnTheNextSentinelWhenOneIsDown) {
    asio::io_context io;
    const std::string subscribed = "*3\r\n$9\r\nsubscribe\r\n$14\r\n+switch-master\r\n:1\r\n";
    auto message = [](const std::string& text) {
        return "*3\r\n$7\r\nmessage\r\n$14\r\n+switch-master\r\n$" + std::to_string(text.size()) + "\r\n" + text +
               "\r\n";
    };
    FakeSentinel live(io, subscribed + message("other 127.0.0.1 1 127.0.0.1 2") +
                              message("mymaster 127.0.0.1 6379 127.0.0.1 6391"));
    const HostPort dead = closedPort(io);
    MasterLocator locator(io, urlOf({dead, live.address()}));
    std::vector<std::string> moves;
    locator.follow([&](const HostPort& master, const HostPort& sentinel) {
        moves.push_back(hostPortText(master) + " from " + hostPortText(sentinel));
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (moves.empty() && std::chrono::steady_clock::now() < deadline) io.run_one_for(std::chrono::milliseconds(50));
    ASSERT_EQ(moves.size(), 1u);
    EXPECT_EQ(moves[0], "127.0.0.1:6391 from " + hostPortText(live.address()));
    EXPECT_NE(live.heard.find("SUBSCRIBE"), std::string::npos);
}

}  // namespace
