// The connections on the loop against stand-in sentinels and data nodes:
// asking the sentinels in turn, following +switch-master, and a link that
// moves by itself (ROLE at connect, READONLY, a switch).
#include "master_locator.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "fake_redis.h"
#include "redis_link.h"

using namespace dialpool;
using fake::Command;

namespace {

// Builds a sentinel-style RedisUrl for the master set mymaster. The password defaults to empty,
// and the first test shows that no AUTH is then sent.
RedisUrl urlOf(std::vector<HostPort> sentinels, std::string password = "") {
    RedisUrl url;
    url.sentinels = std::move(sentinels);
    url.master = "mymaster";
    url.password = std::move(password);
    return url;
}

// Result of one find(): done marks that the callback ran, master is empty on failure with why
// holding the reason, and seconds is the time from the call to the callback.
struct Found {
    bool done = false;
    std::optional<HostPort> master;
    std::string why;
    double seconds = 0;
};

// Starts a lookup and drives the loop until the callback fires or runUntil's limit of 10 runs out.
// If the callback never fires, the result keeps done false, which the callers assert.
Found findWith(asio::io_context& io, MasterLocator& locator) {
    Found found;
    const auto began = std::chrono::steady_clock::now();
    locator.find([&](std::optional<HostPort> master, const std::string& why) {
        // steady_clock is used so that a wall-clock step cannot skew the timing checks.
        found = {true, master, why, std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count()};
    });
    fake::runUntil(io, [&] { return found.done; }, 10);
    return found;
}

// Names `named` for the master, confirms subscriptions.
fake::Server::Answer sentinelNaming(const HostPort& named) {
    // named is captured by reference: tests assign it after building the server, and each command
    // reads its current value, so a test can change the named master between attempts.
    return [&named](const Command& c) -> std::string {
        if (c[0] == "SENTINEL") return fake::masterAddress(named);
        if (c[0] == "SUBSCRIBE") {
            std::string confirmations;
            // Answers a multi-channel SUBSCRIBE with one confirmation per channel, carrying the
            // running subscription count: two channels give counts 1 and 2.
            for (std::size_t i = 1; i < c.size(); ++i)
                confirmations += fake::array({fake::bulk("subscribe"), fake::bulk(c[i]), fake::number(i)});
            return confirmations;
        }
        if (c[0] == "AUTH") return fake::ok;
        // Any other command gets an error reply, so an unexpected command shows up in the test's
        // results.
        return fake::error("ERR unknown command");
    };
}

// A data node: a master until `demoted`, then a replica of `newMaster`
// that refuses writes.
fake::Server::Answer dataNode(const bool& demoted, const HostPort& newMaster) {
    // Both values are read by reference on each command, so setting demoted in the test changes
    // the next ROLE and SET answers on the same connection.
    return [&demoted, &newMaster](const Command& c) -> std::string {
        if (c[0] == "ROLE") return demoted ? fake::roleReplicaOf(newMaster) : fake::roleMaster();
        if (c[0] == "SET" && demoted) return fake::error("READONLY You can't write against a read only replica.");
        return fake::ok;
    };
}

TEST(MasterLocator, PassesOverDeadAndSilentSentinelsThenAsksTheOneThatAnsweredFirst) {
    asio::io_context io;
    const HostPort master{"127.0.0.1", 6390};
    fake::Server silent(io, [](const Command&) { return std::string(); });
    fake::Server unknowing(io, [](const Command&) { return fake::nil; });
    fake::Server good(io, sentinelNaming(master));
    // The first sentinel in the list is an address where the connection is refused.
    const HostPort dead = fake::closedPort(io);
    MasterLocator locator(io, urlOf({dead, silent.address(), unknowing.address(), good.address()}));

    Found first = findWith(io, locator);
    ASSERT_TRUE(first.done);
    ASSERT_TRUE(first.master) << first.why;
    EXPECT_EQ(hostPortText(*first.master), "127.0.0.1:6390");
    // The lower bound of 0.9 s shows the silent sentinel was waited on until its deadline; the
    // upper bound of 5 s shows the search moved on after it.
    EXPECT_GE(first.seconds, 0.9) << "the silent one is given its deadline, no more";
    EXPECT_LT(first.seconds, 5);
    // heard records every command the server received, so a single entry means only the SENTINEL
    // query reached it.
    ASSERT_EQ(good.heard.size(), 1u) << "no password, no AUTH";
    EXPECT_EQ(good.heard[0], (Command{"SENTINEL", "get-master-addr-by-name", "mymaster"}));

    // A second find on the same locator must go straight to the sentinel that answered. The
    // under-0.5 s time and the other servers' connection counts, still 1 each, show this; good has
    // 2.
    Found again = findWith(io, locator);
    ASSERT_TRUE(again.master);
    EXPECT_LT(again.seconds, 0.5) << "the one that answered is asked first";
    EXPECT_EQ(good.connections, 2);
    EXPECT_EQ(silent.connections, 1);
    EXPECT_EQ(unknowing.connections, 1);
}

TEST(MasterLocator, SaysWhatEachSentinelSaidWhenNoneNamesTheMaster) {
    asio::io_context io;
    fake::Server unknowing(io, [](const Command& c) { return c[0] == "AUTH" ? fake::ok : fake::nil; });
    fake::Server guarded(io, [](const Command& c) {
        return c[0] == "AUTH" ? fake::error("WRONGPASS invalid username-password pair")
                              : fake::error("NOAUTH Authentication required.");
    });
    const HostPort dead = fake::closedPort(io);
    // With the password "secret", each sentinel should receive AUTH before anything else;
    // unknowing accepts it and then answers nil.
    MasterLocator locator(io, urlOf({unknowing.address(), guarded.address(), dead}, "secret"));

    Found found = findWith(io, locator);
    ASSERT_TRUE(found.done);
    EXPECT_FALSE(found.master);
    const std::string& why = found.why;
    // rfind at position 0 is a starts-with test. The reason must then name each sentinel's address
    // with what went wrong there.
    EXPECT_EQ(why.rfind("no sentinel named the master mymaster: ", 0), 0u) << why;
    for (const std::string& part :
         {hostPortText(unknowing.address()) + ": it does not monitor a master named mymaster",
          hostPortText(guarded.address()) + ": refused the password of the redis URL (WRONGPASS",
          hostPortText(dead) + ": Connection refused"})
        EXPECT_NE(why.find(part), std::string::npos) << part << " in: " << why;
    ASSERT_FALSE(guarded.heard.empty());
    EXPECT_EQ(guarded.heard[0], (Command{"AUTH", "secret"})) << "the sentinels get the URL's password";
}

TEST(MasterLocator, FollowsTheSentinelsEventsOnTheNextSentinelWhenOneIsDown) {
    asio::io_context io;
    const HostPort unused{"127.0.0.1", 1};
    fake::Server live(io, sentinelNaming(unused));
    const HostPort dead = fake::closedPort(io);
    MasterLocator locator(io, urlOf({dead, live.address()}));
    std::vector<std::string> moves;
    locator.follow([&](const HostPort& master, const std::string& how) {
        moves.push_back(hostPortText(master) + " (" + how + ")");
    });
    // The dead sentinel is passed over, and the live one gets a single SUBSCRIBE for both
    // channels.
    ASSERT_TRUE(fake::runUntil(io, [&] { return live.count("SUBSCRIBE") == 1; }, 5));
    EXPECT_EQ(live.heard.back(), (Command{"SUBSCRIBE", "+switch-master", "+promoted-slave"}));
    // The first push names another master set and must be ignored. The +promoted-slave message
    // names mymaster after the @, with 6391 as the promoted replica. The last push switches
    // mymaster from 6379 to 6391. So two moves are expected, both to 6391.
    live.push(fake::message("+switch-master", "other 127.0.0.1 1 127.0.0.1 2"));
    live.push(fake::message("+promoted-slave", "slave 127.0.0.1:6391 127.0.0.1 6391 @ mymaster 127.0.0.1 6379"));
    live.push(fake::message("+switch-master", "mymaster 127.0.0.1 6379 127.0.0.1 6391"));
    ASSERT_TRUE(fake::runUntil(io, [&] { return moves.size() == 2; }, 5));
    // Runs the loop another 0.1 s with a predicate that is never true, so any extra move would
    // arrive before the exact comparison below.
    fake::runUntil(io, [] { return false; }, 0.1);
    const std::string from = " from sentinel " + hostPortText(live.address()) + ")";
    EXPECT_EQ(moves, (std::vector<std::string>{"127.0.0.1:6391 (+promoted-slave" + from,
                                               "127.0.0.1:6391 (+switch-master" + from}));
}

// -- a link that finds the master and follows it ----------------------------------

struct LinkRig {
    // Records the link's callbacks: ups counts onUp, and each onDown appends its reason and the
    // delay before the next try.
    LinkRig(asio::io_context& io, const HostPort& sentinel) : link(io, urlOf({sentinel})) {
        link.onUp = [this] { ++ups; };
        link.onDown = [this](const std::string& why, double retryIn) {
            downs.push_back(why);
            retries.push_back(retryIn);
        };
        // The link starts only after both handlers are set, so its first report is not lost.
        link.start();
    }
    RedisLink link;
    int ups = 0;
    std::vector<std::string> downs;
    std::vector<double> retries;
};

TEST(SentinelLink, TakesOnlyANodeWhoseRoleIsMaster) {
    asio::io_context io;
    const bool no = false;
    // named is filled in after the servers exist because the replica's ROLE answer needs the
    // master's address, and sentinelNaming reads named by reference.
    HostPort named;
    fake::Server sentinel(io, sentinelNaming(named));
    fake::Server master(io, dataNode(no, named));
    fake::Server replica(io, [&](const Command& c) {
        return c[0] == "ROLE" ? fake::roleReplicaOf(master.address()) : fake::ok;
    });
    named = replica.address();  // a sentinel behind the others
    LinkRig rig(io, sentinel.address());
    // First attempt: the sentinel names the replica, and ROLE reports a replica, so the link goes
    // down with that reason and is never up.
    ASSERT_TRUE(fake::runUntil(io, [&] { return !rig.downs.empty(); }, 5));
    EXPECT_EQ(rig.downs[0], "master mymaster at " + hostPortText(replica.address()) +
                                ": not the master of mymaster: it is a replica of " + hostPortText(master.address()));
    EXPECT_EQ(rig.ups, 0);

    // Pointing the sentinel at the master lets the retry succeed. The SENTINEL count of 2 shows
    // the link queried the sentinel again rather than retrying the old address.
    named = master.address();
    ASSERT_TRUE(fake::runUntil(io, [&] { return rig.ups == 1; }, 5));
    EXPECT_EQ(rig.link.address(), hostPortText(master.address()));
    EXPECT_EQ(sentinel.count("SENTINEL"), 2) << "asked again before the next attempt";
}

TEST(SentinelLink, ReadOnlyDropsTheConnectionAndTheMasterIsFoundAgain) {
    asio::io_context io;
    bool demoted = false;
    const bool no = false;
    HostPort named;
    fake::Server sentinel(io, sentinelNaming(named));
    fake::Server promoted(io, dataNode(no, named));
    // old reads demoted by reference, so setting demoted later turns this node into a replica of
    // promoted.
    fake::Server old(io, dataNode(demoted, promoted.address()));
    named = old.address();
    LinkRig rig(io, sentinel.address());
    ASSERT_TRUE(fake::runUntil(io, [&] { return rig.ups == 1; }, 5));
    ASSERT_TRUE(rig.link.up());

    // Demoted behind the sentinels' back: the next write says READONLY.
    demoted = true;
    named = promoted.address();
    bool answered = false;
    std::vector<RedisValue> replies;
    // A write after the demotion gets READONLY. The link passes that error to the caller, drops
    // the connection, asks the sentinel again and comes up on promoted.
    rig.link.pipeline({{"SET", "k", "v"}}, [&](bool, std::vector<RedisValue>& r) {
        answered = true;
        replies = r;
    });
    ASSERT_TRUE(fake::runUntil(io, [&] { return rig.ups == 2; }, 5)) << (rig.downs.empty() ? "" : rig.downs[0]);
    EXPECT_TRUE(answered);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].type, RedisValue::Type::error) << "the caller sees the refusal";
    ASSERT_EQ(rig.downs.size(), 1u);
    EXPECT_EQ(rig.downs[0], "master mymaster at " + hostPortText(old.address()) +
                                ": answered READONLY: it is a replica now");
    EXPECT_EQ(rig.link.address(), hostPortText(promoted.address()));
    EXPECT_EQ(sentinel.count("SENTINEL"), 2);
}

TEST(SentinelLink, SwitchMasterMovesAnUpLinkAtOnce) {
    asio::io_context io;
    const bool no = false;
    HostPort named;
    fake::Server sentinel(io, sentinelNaming(named));
    fake::Server first(io, dataNode(no, named));
    fake::Server second(io, dataNode(no, named));
    named = first.address();
    LinkRig rig(io, sentinel.address());
    // Waits for the subscription as well, so the push below goes to a connection that is already
    // subscribed.
    ASSERT_TRUE(fake::runUntil(io, [&] { return rig.ups == 1 && sentinel.count("SUBSCRIBE") == 1; }, 5));

    // Announces that mymaster moves from first's port to second's port, both on 127.0.0.1.
    sentinel.push(fake::message("+switch-master", "mymaster 127.0.0.1 " + std::to_string(first.address().port) +
                                                      " 127.0.0.1 " + std::to_string(second.address().port)));
    ASSERT_TRUE(fake::runUntil(io, [&] { return rig.ups == 2; }, 5));
    EXPECT_EQ(rig.link.address(), hostPortText(second.address()));
    ASSERT_EQ(rig.downs.size(), 1u);
    EXPECT_EQ(rig.downs[0], "master mymaster moved to " + hostPortText(second.address()) +
                                " (+switch-master from sentinel " + hostPortText(sentinel.address()) + ")");
    // retryIn of 0 means the announced address is tried at once.
    EXPECT_EQ(rig.retries[0], 0.0) << "no backoff for a known move";
    EXPECT_EQ(sentinel.count("SENTINEL"), 1) << "the announced address is tried without asking";
    EXPECT_EQ(second.count("ROLE"), 1) << "but it is confirmed";
    // masterSeen() reports the master address the link last confirmed, checked here to be
    // second's.
    const MasterSeen seen = masterSeen();
    ASSERT_TRUE(seen.address);
    EXPECT_EQ(hostPortText(*seen.address), hostPortText(second.address())) << "where the API's connections go";
}

}  // namespace
