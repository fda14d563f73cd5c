// Connect, Disconnect and Reconnect against in-memory fields, a scripted
// runner and a clock that the runner moves on.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "dial/dial_operations.h"

namespace dial {
namespace {

// Milliseconds after 2024-11-01 00:00:00.000 local time, same day only.
class StepClock : public Clock {
public:
    LocalTime now() override {
        LocalTime t{2024, 11, 1, 0, 0, 0, 0};
        t.milliseconds = static_cast<int>(ms % 1000);
        t.second = static_cast<int>(ms / 1000 % 60);
        t.minute = static_cast<int>(ms / 60000 % 60);
        t.hour = static_cast<int>(ms / 3600000);
        return t;
    }
    long ms = (14 * 3600 + 5 * 60 + 9) * 1000L;  // 14:05:09.000
};

struct Write {
    std::string kind;
    Field field;
    std::string text;
    bool operator==(const Write& o) const {
        return kind == o.kind && field == o.field && text == o.text;
    }
};

class MemoryFields : public WindowFields {
public:
    std::string readText(Field field) override { return texts[field]; }
    void setText(Field field, std::string_view text) override {
        texts[field] = std::string(text);
        writes.push_back({"set", field, std::string(text)});
    }
    void appendText(Field field, std::string_view text) override {
        texts[field] += text;
        writes.push_back({"append", field, std::string(text)});
    }
    void setCaption(Field label, std::string_view text) override { texts[label] = std::string(text); }

    std::map<Field, std::string> texts;
    std::vector<Write> writes;
};

// Each command takes its scripted time on the clock and prints its output.
class ScriptedRunner : public CommandRunner {
public:
    explicit ScriptedRunner(StepClock& clock) : clock_(clock) {}
    std::string runConsoleCommand(std::string_view command) override {
        commands.emplace_back(command);
        const Step step = steps.empty() ? Step{} : steps.front();
        if (!steps.empty()) steps.erase(steps.begin());
        clock_.ms += step.durationMs;
        return step.output;
    }
    struct Step {
        long durationMs = 0;
        std::string output;
    };
    std::vector<Step> steps;
    std::vector<std::string> commands;

private:
    StepClock& clock_;
};

// 2024年11月1日14时5分9秒 and friends.
std::string timeOfDay(int h, int m, int s) {
    return "2024\xC4\xEA" "11\xD4\xC2" "1\xC8\xD5" + std::to_string(h) + "\xCA\xB1" +
           std::to_string(m) + "\xB7\xD6" + std::to_string(s) + "\xC3\xEB";
}

class DialOperations : public ::testing::Test {
protected:
    DialOperations() {
        fields.texts[Field::entryName] = "VadaDOZO";
        fields.texts[Field::userName] = "user01";
        fields.texts[Field::password] = "pw&1";
        fields.texts[Field::log] = "old log";
        fields.texts[Field::task] = "9";
    }
    std::vector<Field> writtenFields() const {
        std::vector<Field> order;
        for (const Write& w : fields.writes) order.push_back(w.field);
        return order;
    }

    StepClock clock;
    MemoryFields fields;
    ProgramState state;
    ScriptedRunner runner{clock};
    DialContext context{fields, state, runner, clock};
};

TEST_F(DialOperations, ConnectRunsTheDialCommandAndTimesIt) {
    runner.steps = {{3517, "dialled\r\n"}};
    dialConnect(context);

    EXPECT_EQ(runner.commands, std::vector<std::string>{"cmd /c rasdial VadaDOZO user01 pw&1"});
    const std::vector<Write> expected = {
        {"set", Field::task, "1"},
        {"set", Field::time1, timeOfDay(14, 5, 9)},
        {"set", Field::log, "dialled\r\n"},
        {"set", Field::elapsed, "3517"},
        {"set", Field::time2, timeOfDay(14, 5, 12)},
    };
    EXPECT_EQ(fields.writes, expected);
    EXPECT_EQ(state.dialStartStamp, 1730441109000);
    EXPECT_EQ(state.dialEndStamp, 1730441112517);
}

TEST_F(DialOperations, DisconnectRunsTheHangUpCommand) {
    runner.steps = {{40, "hung up\r\n"}};
    dialDisconnect(context);

    EXPECT_EQ(runner.commands, std::vector<std::string>{"cmd /c rasdial VadaDOZO /disconnect"});
    EXPECT_EQ(writtenFields(), (std::vector<Field>{Field::task, Field::time1, Field::log,
                                                   Field::elapsed, Field::time2}));
    EXPECT_EQ(fields.texts[Field::task], "2");
    EXPECT_EQ(fields.texts[Field::log], "hung up\r\n");
    EXPECT_EQ(fields.texts[Field::elapsed], "40");
}

TEST_F(DialOperations, EmptyFieldsAndEmptyOutput) {
    fields.texts[Field::entryName] = "";
    fields.texts[Field::userName] = "";
    fields.texts[Field::password] = "";
    dialConnect(context);
    dialDisconnect(context);

    EXPECT_EQ(runner.commands,
              (std::vector<std::string>{"cmd /c rasdial   ", "cmd /c rasdial  /disconnect"}));
    EXPECT_EQ(fields.texts[Field::log], "") << "an empty output still replaces the old log";
    EXPECT_EQ(fields.texts[Field::elapsed], "0");
}

TEST_F(DialOperations, ReconnectLogsBothOutputsAndTimesBoth) {
    runner.steps = {{1200, "hang-up output\r\n"}, {2300, "dial output\r\n"}};
    dialReconnect(context);

    EXPECT_EQ(runner.commands, (std::vector<std::string>{"cmd /c rasdial VadaDOZO /disconnect",
                                                         "cmd /c rasdial VadaDOZO user01 pw&1"}));
    const std::vector<Write> expected = {
        {"set", Field::task, "3"},
        {"set", Field::time1, timeOfDay(14, 5, 9)},
        {"set", Field::log, "hang-up output\r\n"},
        {"append", Field::log, "dial output\r\n"},
        {"set", Field::elapsed, "3500"},
        {"set", Field::time2, timeOfDay(14, 5, 12)},
    };
    EXPECT_EQ(fields.writes, expected);
    EXPECT_EQ(fields.texts[Field::log], "hang-up output\r\ndial output\r\n");
}

TEST_F(DialOperations, RedialForTheServiceTimesTheDialAlone) {
    runner.steps = {{1200, "h"}, {2300, "d"}};
    runRedial(context, RedialTiming::dialOnly);

    EXPECT_EQ(fields.texts[Field::task], "3");
    EXPECT_EQ(fields.texts[Field::log], "hd");
    EXPECT_EQ(fields.texts[Field::elapsed], "2300");
    EXPECT_EQ(state.dialStartStamp, 1730441110200);
}

TEST_F(DialOperations, ReconnectWithEmptyOutputs) {
    const struct {
        const char* name;
        std::string hangUpOutput, dialOutput, log;
        std::size_t writes;
    } cases[] = {
        {"dial prints nothing: nothing appended", "h\r\n", "", "h\r\n", 5},
        {"hang-up prints nothing: log starts empty", "", "d\r\n", "d\r\n", 6},
        {"neither prints", "", "", "", 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fields.texts[Field::log] = "old log";
        fields.writes.clear();
        runner.steps = {{0, c.hangUpOutput}, {0, c.dialOutput}};
        dialReconnect(context);
        EXPECT_EQ(fields.texts[Field::log], c.log);
        EXPECT_EQ(fields.writes.size(), c.writes);
    }
}

TEST_F(DialOperations, ClockSetBackGivesNegativeElapsed) {
    runner.steps = {{-61000, "x"}};
    dialConnect(context);
    EXPECT_EQ(fields.texts[Field::elapsed], "-61000");
    EXPECT_EQ(fields.texts[Field::time2], timeOfDay(14, 4, 8));
}

TEST_F(DialOperations, StampsKeptBetweenTasks) {
    runner.steps = {{10, "a"}, {20, "b"}};
    dialConnect(context);
    const std::int64_t firstEnd = state.dialEndStamp;
    dialDisconnect(context);
    EXPECT_EQ(state.dialStartStamp, firstEnd);
    EXPECT_EQ(state.dialEndStamp, firstEnd + 20);
}

}  // namespace
}  // namespace dial
