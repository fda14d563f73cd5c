/*
 * Tests checkNodeHosts. It pings the host in use, or host 1 when none is set, and tries the other
 * host only if that ping fails. It then writes both status texts, their labels and the host in
 * use. A FakePinger answers only hosts given a reply time, and its journal records which hosts
 * were pinged and in what order. Host state carries over between calls, so a host that comes back
 * after a double outage is picked up on the next check.
 */
#include "service/node_hosts.h"

#include <gtest/gtest.h>

#include "support/service_fakes.h"

namespace dial {
namespace {

using test::FakeFields;
using test::FakePinger;
using test::Journal;

const std::string kHost1 = "10.9.0.1";
const std::string kHost2 = "node2.example";
const std::string kUp = kStatusUp;
const std::string kDown = kStatusDown;
const std::string kLabel1 = "1\xA3\xBA";  // 1：
const std::string kLabel2 = "2\xA3\xBA";  // 2：

// One row of the state table: the host in use and statuses before, which hosts answer, then the
// expected ping order, statuses and host in use after.
struct HostCase {
    const char* name;
    std::string hostBefore;
    std::string status1Before;
    std::string status2Before;
    bool host1Answers;
    bool host2Answers;
    std::vector<std::string> probed;
    std::string status1After;
    std::string status2After;
    std::string hostAfter;
};

TEST(CheckNodeHosts, FollowsTheStateTable) {
    // Only a pinged host gets its status rewritten, so an unpinged host keeps its earlier text,
    // even when empty. When both pings fail, the host in use stays where it was, and an empty one
    // becomes host 1.
    const HostCase cases[] = {
        // The host in use answering marks it up (after a double outage too).
        {"first check, host 1 answers", "", "", "", true, false, {kHost1}, kUp, "", kHost1},
        {"first check, host 1 down, host 2 up", "", "", "", false, true, {kHost1, kHost2}, kDown, kUp, kHost2},
        {"first check, both down", "", "", "", false, false, {kHost1, kHost2}, kDown, kDown, kHost1},
        {"host 1 answers", kHost1, "", kDown, true, true, {kHost1}, kUp, kDown, kHost1},
        {"host 1 fails, host 2 answers", kHost1, kUp, "", false, true, {kHost1, kHost2}, kDown, kUp, kHost2},
        {"host 1 fails, host 2 fails", kHost1, kUp, kUp, false, false, {kHost1, kHost2}, kDown, kDown, kHost1},
        {"host 2 answers", kHost2, kDown, kUp, false, true, {kHost2}, kDown, kUp, kHost2},
        {"host 2 fails, host 1 answers", kHost2, kDown, kUp, true, false, {kHost2, kHost1}, kUp, kDown, kHost1},
        {"host 2 fails, host 1 fails", kHost2, kDown, kUp, false, false, {kHost2, kHost1}, kDown, kDown, kHost2},
        {"double outage, host 1 back", kHost1, kDown, kDown, true, false, {kHost1}, kUp, kDown, kHost1},
        {"double outage, host 2 back", kHost2, kDown, kDown, false, true, {kHost2}, kDown, kUp, kHost2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Journal journal;
        FakeFields fields(journal);
        FakePinger pinger(journal);
        if (c.host1Answers) pinger.replyMs[kHost1] = 12;
        if (c.host2Answers) pinger.replyMs[kHost2] = 30;
        NodeHostState state;
        state.currentHost = c.hostBefore;
        state.host1Status = c.status1Before;
        state.host2Status = c.status2Before;

        checkNodeHosts(state, fields, pinger, kHost1, kHost2);

        std::vector<std::string> probed;
        for (const auto& entry : test::entriesOf(journal, "ping")) probed.push_back(entry.target);
        EXPECT_EQ(probed, c.probed);
        // Every ping, first or fallback, must use the 1000 ms timeout.
        for (unsigned timeout : pinger.timeouts) EXPECT_EQ(timeout, 1000u);
        // primaryHost and secondaryHost are set from the arguments on every call.
        EXPECT_EQ(state.primaryHost, kHost1);
        EXPECT_EQ(state.secondaryHost, kHost2);
        EXPECT_EQ(state.host1Status, c.status1After);
        EXPECT_EQ(state.host2Status, c.status2After);
        EXPECT_EQ(state.currentHost, c.hostAfter);
        // Each label is its fixed prefix followed by the status just stored.
        EXPECT_EQ(fields.texts[Field::host1StatusLabel], kLabel1 + c.status1After);
        EXPECT_EQ(fields.texts[Field::host2StatusLabel], kLabel2 + c.status2After);
        EXPECT_EQ(fields.texts[Field::hostInUse], c.hostAfter);
    }
}

TEST(CheckNodeHosts, ReplyInTheFirstMillisecondIsAnAnswer) {
    Journal journal;
    FakeFields fields(journal);
    FakePinger pinger(journal);
    // A reply time of 0 ms still counts as an answer, so host 2 is never pinged.
    pinger.replyMs[kHost1] = 0;
    NodeHostState state;

    checkNodeHosts(state, fields, pinger, kHost1, kHost2);

    EXPECT_EQ(state.currentHost, kHost1);
    EXPECT_EQ(state.host1Status, kUp);
    EXPECT_EQ(test::entriesOf(journal, "ping").size(), 1u);
}

TEST(CheckNodeHosts, RecoversAcrossCyclesAfterADoubleOutage) {
    Journal journal;
    FakeFields fields(journal);
    FakePinger pinger(journal);
    NodeHostState state;

    // With no reply times set, both hosts fail this first check.
    checkNodeHosts(state, fields, pinger, kHost1, kHost2);  // both down
    ASSERT_EQ(state.host1Status, kDown);
    ASSERT_EQ(state.host2Status, kDown);

    pinger.replyMs[kHost1] = 5;
    // Host 1 stayed the host in use, so the second check pings it first and finds it up.
    checkNodeHosts(state, fields, pinger, kHost1, kHost2);
    EXPECT_EQ(state.host1Status, kUp);
    EXPECT_EQ(state.host2Status, kDown);
    EXPECT_EQ(fields.texts[Field::host1StatusLabel], kLabel1 + kUp);
}

// The composition hands the build's configured names in; they go through
// as they are.
TEST(CheckNodeHosts, TheBuildsConfiguredHostsGoThrough) {
    Journal journal;
    FakeFields fields(journal);
    FakePinger pinger(journal);
    // Only the first configured host is given a reply time, so it must become the host in use.
    pinger.replyMs[DIALSERVER_NODE_HOST_1] = 1;
    NodeHostState state;

    checkNodeHosts(state, fields, pinger, DIALSERVER_NODE_HOST_1, DIALSERVER_NODE_HOST_2);

    EXPECT_EQ(state.primaryHost, DIALSERVER_NODE_HOST_1);
    EXPECT_EQ(state.secondaryHost, DIALSERVER_NODE_HOST_2);
    EXPECT_EQ(fields.texts[Field::hostInUse], DIALSERVER_NODE_HOST_1);
}

}  // namespace
}  // namespace dial
