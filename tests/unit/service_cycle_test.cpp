/*
 * Runs whole service cycles through handleClientRequest and onClientEntered against fakes. The
 * fakes write every field change, command run, ping, node-log fetch and send into one shared
 * journal, so tests check both the order of steps and the final field texts. The fixture scripts a
 * hang-up taking 5000 ms and a dial taking 3516 ms, lets host 1 answer pings, and seeds fields
 * with earlier values so untouched fields can be recognised. ClientServiceContext ties the fields,
 * stamps, host state and fakes together with both host names and the GBK code page.
 */
#include "service/client_service.h"

#include <gtest/gtest.h>

#include "support/gbk.h"
#include "support/service_fakes.h"

namespace dial {
namespace {

using test::Journal;

const std::string kHost1 = "10.9.0.1";
const std::string kHost2 = "10.9.0.2";
const std::string kNodeLogUrl = "http://10.9.0.1:8081/plug/Node/Node_Log.asp?jd=15";
const std::string kHangUp = "cmd /c rasdial VadaDOZO /disconnect";
const std::string kDial = "cmd /c rasdial VadaDOZO user pass";
const char* const kGoodBody = "IP：1.2.3.4，地区：中国广东省深圳市 电信，";

class ServiceCycle : public ::testing::Test {
protected:
    ServiceCycle() {
        fields.texts[Field::entryName] = "VadaDOZO";
        fields.texts[Field::userName] = "user";
        fields.texts[Field::password] = "pass";
        fields.texts[Field::log] = "earlier log";
        fields.texts[Field::queryResponse] = "earlier response";
        fields.texts[Field::queryIp] = "9.9.9.9";
        fields.texts[Field::region] = gbk("旧地区");
        // Each script pairs the command's output with the milliseconds the run takes on the fake
        // clock.
        runner.scripts[kHangUp] = {"hang-up output\r\n", 5000};
        runner.scripts[kDial] = {gbk("正在连接\r\n"), 3516};
        pinger.replyMs[kHost1] = 3;
        nodeLog.body = kGoodBody;
    }

    std::vector<test::JournalEntry> sends() const { return test::entriesOf(journal, "send"); }

    Journal journal;
    test::FakeFields fields{journal};
    test::FakeClock clock;
    test::FakeRunner runner{journal, clock};
    test::FakePinger pinger{journal};
    test::FakeNodeLog nodeLog{journal};
    test::FakeSender sender{journal};
    DialStamps stamps;
    NodeHostState hosts;
    // context is declared after every member it refers to, so all of them exist when it is built.
    ClientServiceContext context{fields,  stamps, hosts,  runner, clock,       pinger,
                                 nodeLog, sender, kHost1, kHost2, kCodePageGbk};
};

TEST_F(ServiceCycle, StepsRunInOrder) {
    handleClientRequest(context, "127.0.0.1:50001");

    std::vector<std::string> steps;
    for (const auto& entry : journal) steps.push_back(entry.what + " " + entry.target);
    // The dial output is appended after the hang-up output sets the log. Only host 1 is pinged
    // because it answers. The node log is fetched before the reply goes to the asking client.
    const std::vector<std::string> expected = {
        "set clientAddress", "set task", "set time1",
        "run " + kHangUp, "set log", "run " + kDial, "append log",
        "set elapsed", "set time2",
        "ping " + kHost1, "caption host1StatusLabel", "caption host2StatusLabel", "set hostInUse",
        "get " + kNodeLogUrl, "set queryResponse", "set queryIp", "set region",
        "send 127.0.0.1:50001",
    };
    EXPECT_EQ(steps, expected);

    EXPECT_EQ(fields.texts[Field::task], "3");
    EXPECT_EQ(fields.texts[Field::time1], gbk("2024年11月1日14时5分9秒"));
    // The two stamps differ by 8 seconds, consistent with 5000 + 3516 = 8516 ms of scripted
    // command time.
    EXPECT_EQ(fields.texts[Field::time2], gbk("2024年11月1日14时5分17秒"));
}

TEST_F(ServiceCycle, ElapsedCoversTheDialAlone) {
    handleClientRequest(context, "127.0.0.1:50001");
    EXPECT_EQ(fields.texts[Field::elapsed], "3516");  // the 5000 ms hang-up is not counted
    // The stamps must differ by the same 3516 ms as the elapsed field.
    EXPECT_EQ(stamps.dialEndStamp - stamps.dialStartStamp, 3516);
}

TEST_F(ServiceCycle, LogHoldsHangUpThenDialOutput) {
    handleClientRequest(context, "127.0.0.1:50001");
    EXPECT_EQ(fields.texts[Field::log], "hang-up output\r\n" + gbk("正在连接\r\n"));
}

TEST_F(ServiceCycle, RepliesInOneOfThreeForms) {
    // Covers three reply forms. The lookup form carries the elapsed time, the IP and the region.
    // The form ending in 1 comes when no host answers and no fetch is made. The form ending in 2
    // comes when a fetch was made but its body did not parse.
    const struct {
        const char* name;
        bool host1Answers;
        bool host2Answers;
        std::string body;
        std::string reply;        // UTF-8, compared as GBK bytes
        bool lookupMade;
        bool fieldsUpdated;
    } cases[] = {
        {"lookup", true, false, kGoodBody, "3516，1.2.3.4，广东省深圳市，", true, true},
        {"failover, node log still on host 1", false, true, kGoodBody, "3516，1.2.3.4，广东省深圳市，", true, true},
        {"both hosts down", false, false, kGoodBody, "3516，查询超时1，", false, false},
        {"empty answer", true, false, "", "3516，查询超时2，", true, false},
        {"answer of another shape", true, false, "<html>busy</html>", "3516，查询超时2，", true, false},
    };
    // One fixture serves every case, so the journal, stamps, host state, clock and seeded fields
    // are reset before each run.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        journal.clear();
        stamps = DialStamps{};
        hosts = NodeHostState{};
        clock.millisecondsOfDay = 0;
        fields.texts[Field::queryResponse] = "earlier response";
        fields.texts[Field::queryIp] = "9.9.9.9";
        fields.texts[Field::region] = gbk("旧地区");
        pinger.replyMs.clear();
        if (c.host1Answers) pinger.replyMs[kHost1] = 3;
        if (c.host2Answers) pinger.replyMs[kHost2] = 3;
        nodeLog.body = c.body;

        handleClientRequest(context, "127.0.0.1:50001");

        const auto replies = sends();
        ASSERT_EQ(replies.size(), 1u);
        EXPECT_EQ(replies[0].target, "127.0.0.1:50001");
        EXPECT_EQ(replies[0].text, gbk(c.reply));
        const auto requests = test::entriesOf(journal, "get");
        EXPECT_EQ(requests.size(), c.lookupMade ? 1u : 0u);
        if (c.lookupMade) {
            // Even when only host 2 answers, the fetch still goes to host 1's node-log URL.
            EXPECT_EQ(requests[0].target, kNodeLogUrl);
        }
        if (!c.lookupMade) {
            EXPECT_EQ(fields.texts[Field::queryResponse], "earlier response");
        }
        // A failed or skipped lookup must leave queryIp and region at their seeded values.
        if (!c.fieldsUpdated) {
            EXPECT_EQ(fields.texts[Field::queryIp], "9.9.9.9");
            EXPECT_EQ(fields.texts[Field::region], gbk("旧地区"));
        }
    }
}

TEST_F(ServiceCycle, LookupReplyIsItsGbkBytesAlone) {
    handleClientRequest(context, "127.0.0.1:50001");
    const std::string expected =
        "3516\xA3\xAC" "1.2.3.4\xA3\xAC\xB9\xE3\xB6\xAB\xCA\xA1\xC9\xEE\xDB\xDA\xCA\xD0\xA3\xAC";  // 3516，1.2.3.4，广东省深圳市，
    ASSERT_EQ(sends().size(), 1u);
    EXPECT_EQ(sends()[0].text, expected);
    // The size check pins the reply to exactly these 29 bytes, with nothing appended.
    EXPECT_EQ(expected.size(), 29u);
}

TEST_F(ServiceCycle, ReplyGoesToTheClientThatAsked) {
    onClientEntered(context, "127.0.0.1:50001");
    // The second client enters last, yet the reply must go to the address passed to
    // handleClientRequest.
    onClientEntered(context, "127.0.0.1:50002");  // e.g. a health check

    handleClientRequest(context, "127.0.0.1:50001");

    ASSERT_EQ(sends().size(), 1u);
    EXPECT_EQ(sends()[0].target, "127.0.0.1:50001");
    EXPECT_EQ(fields.texts[Field::clientAddress], "127.0.0.1:50001");
}

TEST_F(ServiceCycle, EnteringClientChangesOnlyAddressAndTime1) {
    // Sets (9 * 3600 + 30 * 60) * 1000 = 34200000 ms into the day, which time1 shows as 9:30.
    clock.millisecondsOfDay = (9 * 3600 + 30 * 60) * 1000;
    onClientEntered(context, "127.0.0.1:50003");

    std::vector<std::string> steps;
    for (const auto& entry : journal) steps.push_back(entry.what + " " + entry.target + " " + entry.text);
    // Entering writes exactly these two fields; no command, ping, fetch or send happens.
    const std::vector<std::string> expected = {
        "set clientAddress 127.0.0.1:50003",
        "set time1 " + gbk("2024年11月1日9时30分"),
    };
    EXPECT_EQ(steps, expected);
}

TEST_F(ServiceCycle, LookupResumesAfterADoubleOutage) {
    // With no host answering, the first cycle marks both hosts down. The second cycle must still
    // look up once host 1 answers again.
    pinger.replyMs.clear();
    handleClientRequest(context, "127.0.0.1:50001");
    pinger.replyMs[kHost1] = 3;
    handleClientRequest(context, "127.0.0.1:50001");

    const auto replies = sends();
    ASSERT_EQ(replies.size(), 2u);
    EXPECT_EQ(replies[0].text, gbk("3516，查询超时1，"));
    EXPECT_EQ(replies[1].text, gbk("3516，1.2.3.4，广东省深圳市，"));
}

}  // namespace
}  // namespace dial
