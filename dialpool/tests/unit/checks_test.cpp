/*
 * Checks the pure pieces of proxy checking from checks.h. These are finding an address as a whole
 * token in a body, judging a status and body into a CheckResult, and naming each CheckFailure.
 * They also cover drawing the times of rechecks and counting consecutive failures up to a
 * withdrawal. Each test is table-driven and tags any failure with the row's name.
 */
#include "checks.h"

#include <gtest/gtest.h>

#include <string>

using namespace dialpool;

namespace {

TEST(Checks, AddressFoundOnlyWhole) {
    struct {
        const char* body;
        const char* ip;
        bool found;
    } cases[] = {
        {"1.2.3.4", "1.2.3.4", true},
        {"1.2.3.4\n", "1.2.3.4", true},
        {"{\"origin\":\"1.2.3.4\"}", "1.2.3.4", true},
        {"Your address is 1.2.3.4.", "1.2.3.4", true},
        {"1.2.3.4:51234", "1.2.3.4", true},
        {"::ffff:1.2.3.4", "1.2.3.4", true},
        {"x.1.2.3.4", "1.2.3.4", true},
        {"11.2.3.45", "1.2.3.4", false},
        {"1.2.3.41", "1.2.3.4", false},
        {"21.2.3.4", "1.2.3.4", false},
        {"1.2.3.4.5", "1.2.3.4", false},
        {"0.1.2.3.4", "1.2.3.4", false},
        {"1.2.3.41 and then 1.2.3.4", "1.2.3.4", true},
        {"11.2.3.4 1.2.3.45", "1.2.3.4", false},
        {"", "1.2.3.4", false},
        {"1.2.3.4", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.body) + " / " + c.ip);
        EXPECT_EQ(containsAddress(c.body, c.ip), c.found);
    }
}

TEST(Checks, JudgeAnswer) {
    struct {
        const char* name;
        int status;
        const char* body;
        int expectStatus;
        bool expectIp;
        CheckFailure failure;
        // The expected detail quotes the body with a newline shown as \x0A. A body over 60
        // characters is cut to its first 60, with "..." added after the closing quote.
        const char* detail;
    } cases[] = {
        {"passes", 200, "1.2.3.4\n", 200, true, CheckFailure::ok, ""},
        {"another status expected", 204, "", 204, false, CheckFailure::ok, ""},
        {"wrong status, whatever the body", 503, "1.2.3.4", 200, true, CheckFailure::status,
         "status 503, expected 200"},
        {"body not looked at", 200, "nothing", 200, false, CheckFailure::ok, ""},
        {"another address", 200, "5.6.7.8\n", 200, true, CheckFailure::body,
         "the body does not hold 1.2.3.4: \"5.6.7.8\\x0A\""},
        {"long body cut in the log", 200, "0123456789012345678901234567890123456789012345678901234567890123456789",
         200, true, CheckFailure::body,
         "the body does not hold 1.2.3.4: \"012345678901234567890123456789012345678901234567890123456789\"..."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CheckResult r = judgeAnswer(c.status, c.body, c.expectStatus, c.expectIp, "1.2.3.4");
        EXPECT_EQ(checkFailureName(r.failure), std::string(checkFailureName(c.failure)));
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.detail, c.detail);
        EXPECT_EQ(r.passed(), c.failure == CheckFailure::ok);
    }
}

TEST(Checks, FailureNames) {
    const CheckFailure all[] = {CheckFailure::ok,      CheckFailure::connect, CheckFailure::status,
                                CheckFailure::body,    CheckFailure::timeout, CheckFailure::tls,
                                CheckFailure::response};
    const char* names[] = {"ok", "connect", "status", "body", "timeout", "tls", "response"};
    // The seven names must follow the enum's order; they appear in logs and results.
    for (std::size_t i = 0; i < std::size(all); ++i) EXPECT_STREQ(checkFailureName(all[i]), names[i]);
}

TEST(Checks, RecheckTimes) {
    struct {
        const char* name;
        bool first;
        double interval, draw;
        std::optional<double> at;
    } cases[] = {
        {"first, lowest draw", true, 60, 0.0, 100 + 30},
        {"first, middle", true, 60, 0.5, 100 + 60},
        {"first, near the top", true, 60, 0.999, 100 + 60 * 1.499},
        {"next, lowest draw", false, 60, 0.0, 100 + 54},
        {"next, middle", false, 60, 0.5, 100 + 60},
        {"next, near the top", false, 60, 0.999, 100 + 60 * 1.0998},
        {"first, interval 0: never", true, 0, 0.5, std::nullopt},
        {"next, interval 0: never", false, 0, 0.5, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto at = c.first ? firstRecheckAt(100, c.interval, c.draw) : nextRecheckAt(100, c.interval, c.draw);
        ASSERT_EQ(at.has_value(), c.at.has_value());
        if (at) {
            // EXPECT_NEAR absorbs floating-point rounding in the products above.
            EXPECT_NEAR(*at, *c.at, 1e-9);
        }
    }
}

// Runs of results against `failures`: the step at which the proxy is withdrawn.
TEST(Checks, FailuresInARowWithdraw) {
    struct {
        const char* name;
        int failures;
        const char* results;  // p pass, f fail
        int withdrawnAt;      // 0-based index, -1 never
        int countAfter;       // the count after the last step
    } cases[] = {
        {"one failure is enough with failures = 1", 1, "f", 0, 1},
        {"two in a row", 2, "ppff", 3, 2},
        {"a pass between clears the count", 2, "fpfpf", -1, 1},
        {"three of three", 3, "fff", 2, 3},
        {"all passing", 2, "pppp", -1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int count = 0, withdrawnAt = -1;
        for (int i = 0; c.results[i]; ++i) {
            // stepRecheck returns the new count: a pass resets it to 0 and a failure adds one.
            // withdraw is set once the count reaches `failures`.
            RecheckStep step = stepRecheck(count, c.results[i] == 'p', c.failures);
            count = step.failuresInARow;
            if (step.withdraw && withdrawnAt < 0) withdrawnAt = i;
        }
        EXPECT_EQ(withdrawnAt, c.withdrawnAt);
        EXPECT_EQ(count, c.countAfter);
    }
    // A reload may lower `failures` below a count already reached.
    EXPECT_TRUE(stepRecheck(4, false, 2).withdraw);
}

}  // namespace
