#include "redial_log.h"

#include <gtest/gtest.h>

#include <string>

using namespace dialpool;

namespace {

RedialReport withIp(RepeatVerdict verdict, int inARow, std::size_t live) {
    RedialReport r;
    r.host = "adsl3";
    r.seconds = verdict == RepeatVerdict::fresh ? 3.2 : 0.4;
    r.outcome = verdict == RepeatVerdict::redialAgain ? Outcome::repeat : Outcome::ip;
    r.state = verdict == RepeatVerdict::redialAgain    ? HostState::redialling
              : verdict == RepeatVerdict::publishFlagged ? HostState::repeat
                                                         : HostState::live;
    r.ip = "1.2.3.4";
    r.region = "广东省深圳市";
    r.proxy = verdict == RepeatVerdict::redialAgain ? "" : "1.2.3.4:3128";
    r.elapsedMs = 3100;
    r.verdict = verdict;
    r.repeatsInARow = inARow;
    r.maxRepeats = 3;
    r.seen = Sighting{1000, "adsl5"};
    r.nowUnix = 1080;
    r.publishMs = 0.75;
    r.live = live;
    r.fleet = 8;
    return r;
}

RedialReport without(Outcome outcome, HostState state, double seconds, double retry, std::string detail) {
    RedialReport r;
    r.host = "adsl3";
    r.seconds = seconds;
    r.outcome = outcome;
    r.state = state;
    r.failuresInARow = state == HostState::unreachable ? 3 : 1;
    r.retrySeconds = retry;
    r.detail = std::move(detail);
    r.live = 6;
    r.fleet = 8;
    return r;
}

// The lines of the design's log section, and their JSON fields.
TEST(RedialLog, BothFormsFromOneValue) {
    struct Case {
        const char* name;
        RedialReport report;
        std::string text;
        std::string json;
    } cases[] = {
        {"published", withIp(RepeatVerdict::fresh, 0, 7), "adsl3 redial 3.2 s -> 1.2.3.4 广东省深圳市 (live 7/8)",
         R"({"host":"adsl3","seconds":3.2,"outcome":"ip","state":"live","ip":"1.2.3.4","region":"广东省深圳市",)"
         R"("proxy":"1.2.3.4:3128","elapsed_ms":3100,"repeat":false,"repeats_in_a_row":0,"publish_ms":0.75,)"
         R"("live":7,"fleet":8})"},
        {"a repeat, redialled again", withIp(RepeatVerdict::redialAgain, 1, 6),
         "adsl3 redial 0.4 s -> 1.2.3.4 广东省深圳市, a repeat (seen on adsl5 80.0 s ago), redialling again (1/3) "
         "(live 6/8)",
         R"({"host":"adsl3","seconds":0.4,"outcome":"repeat","state":"redialling","ip":"1.2.3.4",)"
         R"("region":"广东省深圳市","proxy":"","elapsed_ms":3100,"repeat":true,"repeats_in_a_row":1,)"
         R"("seen_on":"adsl5","publish_ms":0.75,"live":6,"fleet":8})"},
        {"a repeat, published anyway", withIp(RepeatVerdict::publishFlagged, 4, 7),
         "adsl3 redial 0.4 s -> 1.2.3.4 广东省深圳市, a repeat 4 times in a row, published anyway (live 7/8)",
         R"({"host":"adsl3","seconds":0.4,"outcome":"ip","state":"repeat","ip":"1.2.3.4","region":"广东省深圳市",)"
         R"("proxy":"1.2.3.4:3128","elapsed_ms":3100,"repeat":true,"repeats_in_a_row":4,"seen_on":"adsl5",)"
         R"("publish_ms":0.75,"live":7,"fleet":8})"},
        {"silence", without(Outcome::silence, HostState::backoff, 3.0, 20.4, ""),
         "adsl3 redial 3.0 s -> silence, backoff, retry in 20.4 s (live 6/8)",
         R"({"host":"adsl3","seconds":3.0,"outcome":"silence","state":"backoff","failures_in_a_row":1,)"
         R"("retry_s":20.4,"live":6,"fleet":8})"},
        {"garbage", without(Outcome::garbage, HostState::unreachable, 0.1, 38.1, "31 32 A3 AC 78"),
         "adsl3 redial 0.1 s -> garbage (31 32 A3 AC 78), unreachable, retry in 38.1 s (live 6/8)",
         R"({"host":"adsl3","seconds":0.1,"outcome":"garbage","state":"unreachable","failures_in_a_row":3,)"
         R"("retry_s":38.1,"live":6,"fleet":8,"hex":"31 32 A3 AC 78"})"},
        {"refused", without(Outcome::refused, HostState::backoff, 0.0, 10.0, "Connection refused"),
         "adsl3 redial 0.0 s -> refused (Connection refused), backoff, retry in 10.0 s (live 6/8)",
         R"({"host":"adsl3","seconds":0.0,"outcome":"refused","state":"backoff","failures_in_a_row":1,)"
         R"("retry_s":10.0,"live":6,"fleet":8,"detail":"Connection refused"})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(describeRedial(c.report, LogFormat::text).text, c.text);
        EXPECT_EQ(describeRedial(c.report, LogFormat::json).json, c.json);
    }
}

TEST(RedialLog, PublishWithoutRedisSaysNull) {
    RedialReport r = withIp(RepeatVerdict::fresh, 0, 7);
    r.publishMs.reset();
    EXPECT_NE(describeRedial(r, LogFormat::json).json.find(R"("publish_ms":null)"), std::string::npos);
}

}  // namespace
