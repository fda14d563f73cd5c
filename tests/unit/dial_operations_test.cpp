// Connect, Disconnect and Reconnect against in-memory fields, a scripted
// runner and a clock that the runner moves on.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dial/dial_operations.h"
#include "support/service_fakes.h"

namespace dial {
namespace {

// Command lines the runner answers from its scripts. They are built from the fixture's entry, user
// and password, and the '&' in the password passes into the line as it is.
const std::string kDial = "cmd /c rasdial VadaDOZO user01 pw&1";
const std::string kHangUp = "cmd /c rasdial VadaDOZO /disconnect";

// A text written into a field.
struct Write {
    // "set" or "append", as recorded in the journal.
    std::string kind;
    Field field;
    std::string text;
    bool operator==(const Write& o) const {
        return kind == o.kind && field == o.field && text == o.text;
    }
};

// 2024年11月1日14时5分9秒 and friends.
std::string timeOfDay(int h, int m, int s) {
    // The GBK date-time text for 2024-11-01 at h:m:s. The numbers have no leading zeros, so minute
    // 5 appears as "5", as dateTimeText writes it.
    return "2024\xC4\xEA" "11\xD4\xC2" "1\xC8\xD5" + std::to_string(h) + "\xCA\xB1" +
           std::to_string(m) + "\xB7\xD6" + std::to_string(s) + "\xC3\xEB";
}

class DialOperations : public ::testing::Test {
protected:
    // Every test starts from these texts. The log holds "old log" so a test can see it replaced,
    // and task holds "9" so the task codes 1, 2 and 3 written by the operations stand out.
    DialOperations() {
        fields.texts[Field::entryName] = "VadaDOZO";
        fields.texts[Field::userName] = "user01";
        fields.texts[Field::password] = "pw&1";
        fields.texts[Field::log] = "old log";
        fields.texts[Field::task] = "9";
    }
    // The texts set or appended, in order.
    std::vector<Write> writes() const {
        std::vector<Write> found;
        // Keeps only journal entries that name a field and are a set or an append, in journal
        // order; reads and runs are dropped.
        for (const test::JournalEntry& entry : journal)
            if (entry.field && (entry.what == "set" || entry.what == "append"))
                found.push_back({entry.what, *entry.field, entry.text});
        return found;
    }
    std::vector<Field> writtenFields() const {
        std::vector<Field> order;
        for (const Write& w : writes()) order.push_back(w.field);
        return order;
    }
    // The command lines in the order they were run.
    std::vector<std::string> commands() const { return test::targetsOf(journal, "run"); }

    // Members are built in declaration order, so the journal and clock exist before the fakes that
    // hold references to them, and context comes last from fields, stamps, runner and clock.
    test::Journal journal;
    test::FakeClock clock;
    test::FakeFields fields{journal};
    DialStamps stamps;
    // The runner moves the clock on by each script's duration, which yields the end times and
    // elapsed values checked below.
    test::FakeRunner runner{journal, clock};
    DialContext context{fields, stamps, runner, clock};
};

TEST_F(DialOperations, ConnectRunsTheDialCommandAndTimesIt) {
    // The output takes 3517 ms. The start is 14:05:09.000, stamp 1730441109000, so the end stamp
    // is 1730441112517 and time2 shows 14:05:12 with the milliseconds dropped.
    runner.scripts[kDial] = {"dialled\r\n", 3517};
    dialConnect(context);

    EXPECT_EQ(commands(), std::vector<std::string>{"cmd /c rasdial VadaDOZO user01 pw&1"});
    // Task code first, then start time, log, elapsed and end time.
    const std::vector<Write> expected = {
        {"set", Field::task, "1"},
        {"set", Field::time1, timeOfDay(14, 5, 9)},
        {"set", Field::log, "dialled\r\n"},
        {"set", Field::elapsed, "3517"},
        {"set", Field::time2, timeOfDay(14, 5, 12)},
    };
    EXPECT_EQ(writes(), expected);
    EXPECT_EQ(stamps.dialStartStamp, 1730441109000);
    EXPECT_EQ(stamps.dialEndStamp, 1730441112517);
}

TEST_F(DialOperations, DisconnectRunsTheHangUpCommand) {
    runner.scripts[kHangUp] = {"hung up\r\n", 40};
    dialDisconnect(context);

    EXPECT_EQ(commands(), std::vector<std::string>{"cmd /c rasdial VadaDOZO /disconnect"});
    // The same five fields in the same order as a connect, with task code 2.
    EXPECT_EQ(writtenFields(), (std::vector<Field>{Field::task, Field::time1, Field::log,
                                                   Field::elapsed, Field::time2}));
    EXPECT_EQ(fields.texts[Field::task], "2");
    EXPECT_EQ(fields.texts[Field::log], "hung up\r\n");
    EXPECT_EQ(fields.texts[Field::elapsed], "40");
}

// With no scripts set, both runs give empty output and zero duration. With all three fields empty
// the command lines still keep their separating spaces.
TEST_F(DialOperations, EmptyFieldsAndEmptyOutput) {
    fields.texts[Field::entryName] = "";
    fields.texts[Field::userName] = "";
    fields.texts[Field::password] = "";
    dialConnect(context);
    dialDisconnect(context);

    EXPECT_EQ(commands(),
              (std::vector<std::string>{"cmd /c rasdial   ", "cmd /c rasdial  /disconnect"}));
    EXPECT_EQ(fields.texts[Field::log], "") << "an empty output still replaces the old log";
    EXPECT_EQ(fields.texts[Field::elapsed], "0");
}

// Hang-up runs first, then the dial. The log is set to the first output and the second is
// appended. Elapsed covers both runs, 1200 + 2300 = 3500, and time2 is 14:05:09 plus 3.5 s, shown
// as 14:05:12.
TEST_F(DialOperations, ReconnectLogsBothOutputsAndTimesBoth) {
    runner.scripts[kHangUp] = {"hang-up output\r\n", 1200};
    runner.scripts[kDial] = {"dial output\r\n", 2300};
    dialReconnect(context);

    EXPECT_EQ(commands(), (std::vector<std::string>{"cmd /c rasdial VadaDOZO /disconnect",
                                                    "cmd /c rasdial VadaDOZO user01 pw&1"}));
    const std::vector<Write> expected = {
        {"set", Field::task, "3"},
        {"set", Field::time1, timeOfDay(14, 5, 9)},
        {"set", Field::log, "hang-up output\r\n"},
        {"append", Field::log, "dial output\r\n"},
        {"set", Field::elapsed, "3500"},
        {"set", Field::time2, timeOfDay(14, 5, 12)},
    };
    EXPECT_EQ(writes(), expected);
    EXPECT_EQ(fields.texts[Field::log], "hang-up output\r\ndial output\r\n");
}

TEST_F(DialOperations, RedialForTheServiceTimesTheDialAlone) {
    runner.scripts[kHangUp] = {"h", 1200};
    runner.scripts[kDial] = {"d", 2300};
    // With RedialTiming::dialOnly the log still gets both outputs, but timing starts after the
    // hang-up. The start stamp is 1730441109000 + 1200, and elapsed is the dial's 2300 alone.
    runRedial(context, RedialTiming::dialOnly);

    EXPECT_EQ(fields.texts[Field::task], "3");
    EXPECT_EQ(fields.texts[Field::log], "hd");
    EXPECT_EQ(fields.texts[Field::elapsed], "2300");
    EXPECT_EQ(stamps.dialStartStamp, 1730441110200);
}

TEST_F(DialOperations, ReconnectWithEmptyOutputs) {
    const struct {
        const char* name;
        std::string hangUpOutput, dialOutput, log;
        // Number of set/append writes. The log is always set to the hang-up output, but the dial
        // output is appended only when non-empty, so there are 6 writes only in the second case.
        std::size_t writes;
    } cases[] = {
        {"dial prints nothing: nothing appended", "h\r\n", "", "h\r\n", 5},
        {"hang-up prints nothing: log starts empty", "", "d\r\n", "d\r\n", 6},
        {"neither prints", "", "", "", 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Resets the log and journal per case so the counts cover this case alone; the clock and
        // stamps carry over from the case before.
        fields.texts[Field::log] = "old log";
        journal.clear();
        runner.scripts[kHangUp] = {c.hangUpOutput, 0};
        runner.scripts[kDial] = {c.dialOutput, 0};
        dialReconnect(context);
        EXPECT_EQ(fields.texts[Field::log], c.log);
        EXPECT_EQ(writes().size(), c.writes);
    }
}

TEST_F(DialOperations, ClockSetBackGivesNegativeElapsed) {
    // A negative duration passes straight through: elapsed is -61000, and time2 is 61 s before
    // 14:05:09, that is 14:04:08.
    runner.scripts[kDial] = {"x", -61000};
    dialConnect(context);
    EXPECT_EQ(fields.texts[Field::elapsed], "-61000");
    EXPECT_EQ(fields.texts[Field::time2], timeOfDay(14, 4, 8));
}

// DialStamps is shared across operations, and the clock stays where the last run left it. The
// disconnect's start therefore equals the connect's end, and its end adds the hang-up's 20 ms.
TEST_F(DialOperations, StampsKeptBetweenTasks) {
    runner.scripts[kDial] = {"a", 10};
    runner.scripts[kHangUp] = {"b", 20};
    dialConnect(context);
    const std::int64_t firstEnd = stamps.dialEndStamp;
    dialDisconnect(context);
    EXPECT_EQ(stamps.dialStartStamp, firstEnd);
    EXPECT_EQ(stamps.dialEndStamp, firstEnd + 20);
}

}  // namespace
}  // namespace dial
