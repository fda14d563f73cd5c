// Connect, Disconnect and Reconnect clicked in the running program, with the
// simulated dial-up entry in the prefix's system32.
#include <gtest/gtest.h>

#include <regex>

#include "wine/program_driver.h"

namespace dialtest {
namespace {

// Child indexes in creation order.
enum : std::size_t {
    // Indexes passed to program.child, in the order the program creates its controls.
    kEntryName = 1, kUserName = 3, kPassword = 6, kTime1 = 11, kTask = 13, kElapsed = 15,
    kLog = 17, kTime2 = 19, kHostInUse = 21, kPingButton = 22,
    kConnect = 29, kDisconnect = 30, kReconnect = 31,
};

// 2024年11月1日14时5分9秒 and its shorter forms, in GBK.
const std::regex kDateTime(
    "[0-9]{4}\xC4\xEA[0-9]{1,2}\xD4\xC2[0-9]{1,2}\xC8\xD5"
    "([0-9]{1,2}\xCA\xB1([0-9]{1,2}\xB7\xD6([0-9]{1,2}\xC3\xEB)?)?)?");

// Each test starts with a fresh RunningProgram and fills in the entry, user and password fields
// that the dial buttons read.
class DialButtons : public ::testing::Test {
protected:
    void SetUp() override {
        // delay_ms and mode tell the program run by the buttons how long to take and whether to
        // succeed; the log is cleared so each test reads only its own runs.
        configureStandIn("delay_ms=400\r\nmode=ok\r\n");
        clearStandInLog();
        // A missing main window ends the test before any field is touched.
        ASSERT_TRUE(program.window());
        program.setText(program.child(kEntryName), "VadaDOZO");
        program.setText(program.child(kUserName), "ABCD1234");
        program.setText(program.child(kPassword), "654321");
    }
    // Reads the current text of the control at a child index.
    std::string field(std::size_t index) { return program.text(program.child(index)); }

    RunningProgram program;
};

// Each case reads the log right after the click, which relies on click returning only once the
// command has run; the task field shows "1" for connect and "2" for disconnect.
TEST_F(DialButtons, ConnectAndDisconnectRunTheirCommandLinesAndRecordTheTask) {
    const struct {
        const char* button;
        std::size_t index;
        const char* task;
        const char* standInCommand;
    } cases[] = {
        {"connect", kConnect, "1", "rasdial VadaDOZO ABCD1234 654321"},
        {"disconnect", kDisconnect, "2", "rasdial VadaDOZO /disconnect"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.button);
        clearStandInLog();
        program.click(program.child(c.index));
        std::vector<StandInRun> runs = readStandInLog();
        ASSERT_EQ(runs.size(), 1u);
        EXPECT_NE(runs[0].commandLine.find(c.standInCommand), std::string::npos) << runs[0].commandLine;
        EXPECT_EQ(field(kTask), c.task);
        EXPECT_NE(field(kLog).find("\r\n"), std::string::npos) << "console line ends are kept";
        EXPECT_TRUE(std::regex_match(field(kTime1), kDateTime)) << field(kTime1);
        EXPECT_TRUE(std::regex_match(field(kTime2), kDateTime)) << field(kTime2);

        // The elapsed time covers the stand-in's own run, plus two
        // interpreters starting, and little else.
        const long long standInMs = runs[0].endMs - runs[0].startMs;
        // The elapsed field holds whole milliseconds; it must be at least the run time the program
        // recorded and less than 3 s more.
        const long long elapsed = std::stoll(field(kElapsed));
        EXPECT_GE(elapsed, standInMs);
        EXPECT_LT(elapsed, standInMs + 3000);
    }
}

// The log after Reconnect must be exactly the disconnect output followed by the connect output,
// with the runs in that order.
TEST_F(DialButtons, ReconnectLogsHangUpThenDialAndTimesBoth) {
    // What each command prints on its own, for comparison.
    program.click(program.child(kDisconnect));
    // Each click leaves only its own command's output in the log, which later serves as the
    // expected piece.
    const std::string hangUpOutput = field(kLog);
    program.click(program.child(kConnect));
    const std::string dialOutput = field(kLog);
    ASSERT_FALSE(hangUpOutput.empty());
    ASSERT_FALSE(dialOutput.empty());

    clearStandInLog();
    program.click(program.child(kReconnect));
    std::vector<StandInRun> runs = readStandInLog();
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_NE(runs[0].commandLine.find("/disconnect"), std::string::npos);
    EXPECT_EQ(runs[1].commandLine.find("/disconnect"), std::string::npos);
    EXPECT_EQ(field(kTask), "3");
    EXPECT_EQ(field(kLog), hangUpOutput + dialOutput);
    const long long elapsed = std::stoll(field(kElapsed));
    // The time from the first run's start to the second run's end must fit within the elapsed
    // time.
    EXPECT_GE(elapsed, runs[1].endMs - runs[0].startMs) << "the stamp is taken before the hang-up";
}

TEST_F(DialButtons, FieldTextsReachTheCommandLineUnchanged) {
    // An empty user and password leave two spaces after the entry name.
    program.setText(program.child(kUserName), "");
    // With both fields empty, the command line still has to contain the entry name.
    program.setText(program.child(kPassword), "");
    program.click(program.child(kConnect));
    std::vector<StandInRun> runs = readStandInLog();
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_NE(runs[0].commandLine.find("rasdial VadaDOZO"), std::string::npos) << runs[0].commandLine;

    // The interpreter gives & its meaning: a second command runs after rasdial.
    clearStandInLog();
    // The password goes on the command line as typed, so the echo runs and its output appears in
    // the log.
    program.setText(program.child(kPassword), "1 & echo AMPERSAND-RAN");
    program.click(program.child(kConnect));
    EXPECT_NE(field(kLog).find("AMPERSAND-RAN"), std::string::npos) << field(kLog);
}

TEST_F(DialButtons, AFailingDialIsLoggedAndTimedLikeAnyOther) {
    // A short run that exits with failure; the log, the elapsed time and the finish time must
    // still be filled.
    configureStandIn("delay_ms=50\r\nmode=fail\r\n");
    program.click(program.child(kConnect));
    std::vector<StandInRun> runs = readStandInLog();
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_NE(runs[0].exitCode, 0);
    EXPECT_FALSE(field(kLog).empty()) << "the error text, from standard error, is in the log";
    EXPECT_FALSE(field(kElapsed).empty());
    EXPECT_TRUE(std::regex_match(field(kTime2), kDateTime));
}

// No click has run a command in this test, so the task field is still empty; pinging must leave it
// and the log as they were.
TEST_F(DialButtons, PingButtonReturnsWithoutTouchingAnyField) {
    program.setText(program.child(kHostInUse), "127.0.0.1");
    const std::string logBefore = field(kLog);
    program.click(program.child(kPingButton));
    EXPECT_EQ(field(kLog), logBefore);
    EXPECT_EQ(field(kTask), "");
}

}  // namespace
}  // namespace dialtest
