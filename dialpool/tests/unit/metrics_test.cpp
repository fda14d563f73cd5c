/*
 * Checks the Prometheus text rendering of a metrics snapshot and the redial histogram behind it. A
 * small local parser turns the output into sample, TYPE and HELP maps for exact comparisons. The
 * tests cover bucket placement, cumulative buckets, zero-filled outcome and state labels, label
 * escaping and a full 64-bit counter. A last test hands the text to the Python client's parser
 * when it is installed and skips when it is not.
 */
#include "metrics.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <map>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

using dialpool::kOutcomes;
using dialpool::kStates;
using dialpool::MetricsSnapshot;
using dialpool::RedialHistogram;
using dialpool::renderMetrics;

namespace {

// "name{labels}" -> value text, for every sample line; comments kept apart.
struct Parsed {
    // The key is everything before the last space, labels included, so a label value that contains
    // spaces stays whole in the key.
    std::map<std::string, std::string> samples;
    std::map<std::string, std::string> types;  // family -> type
    // HELP lines are counted, not just flagged, so a family with a repeated HELP line shows as 2.
    std::map<std::string, int> helps;          // family -> HELP lines
};

Parsed parse(const std::string& text) {
    Parsed p;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        // Skips the 7-character prefix "# TYPE ", then reads the name and the type as
        // whitespace-separated words.
        if (line.rfind("# TYPE ", 0) == 0) {
            std::istringstream f(line.substr(7));
            std::string name, type;
            f >> name >> type;
            p.types[name] = type;
        } else if (line.rfind("# HELP ", 0) == 0) {
            std::istringstream f(line.substr(7));
            std::string name;
            f >> name;
            ++p.helps[name];
        } else if (!line.empty()) {
            const auto sp = line.rfind(' ');
            p.samples[line.substr(0, sp)] = line.substr(sp + 1);
        }
    }
    return p;
}

// Returns the index of the first nonzero bucket, or counts().size() when all are empty. On a
// histogram with one observation, that index is where the value landed. The last slot, b.size(),
// is the +Inf bucket.
std::size_t slotOf(const RedialHistogram& h) {
    for (std::size_t i = 0; i < h.counts().size(); ++i)
        if (h.counts()[i]) return i;
    return h.counts().size();
}

}  // namespace

TEST(RedialHistogram, BoundsAscendFromHalfASecondToMinutes) {
    const auto& b = RedialHistogram::bounds();
    ASSERT_FALSE(b.empty());
    EXPECT_LE(b.front(), 0.5);
    EXPECT_GE(b.back(), 120.0);
    for (std::size_t i = 1; i < b.size(); ++i) EXPECT_LT(b[i - 1], b[i]) << i;
}

TEST(RedialHistogram, EachValueLandsInTheFirstBucketThatHoldsIt) {
    const auto& b = RedialHistogram::bounds();
    // Looks up a bound's index by value so the cases follow the bounds table instead of fixed
    // positions; the cases rely on 1.0 being one of the bounds.
    const auto indexOf = [&](double bound) {
        return static_cast<std::size_t>(std::find(b.begin(), b.end(), bound) - b.begin());
    };
    const struct {
        const char* name;
        double seconds;
        std::size_t slot;
    } cases[] = {
        {"zero", 0.0, 0},
        {"below the first bound", 0.2, 0},
        {"exactly on a bound is inside it (le)", 1.0, indexOf(1.0)},
        {"just above a bound goes to the next", 1.0000001, indexOf(1.0) + 1},
        {"exactly the last bound", b.back(), b.size() - 1},
        {"above every bound is +Inf", b.back() + 1, b.size()},
        {"infinite is +Inf", std::numeric_limits<double>::infinity(), b.size()},
        {"negative (a clock step) counts as instant", -3.0, 0},
    };
    // Each case uses a fresh histogram, so exactly one count lands and slotOf finds its bucket.
    for (const auto& c : cases) {
        RedialHistogram h;
        h.observe(c.seconds);
        EXPECT_EQ(h.count(), 1u) << c.name;
        EXPECT_EQ(slotOf(h), c.slot) << c.name;
    }
}

TEST(RedialHistogram, NaNIsDroppedSoTheSumStaysUsable) {
    RedialHistogram h;
    h.observe(2.5);
    // The count of 2 and sum of 2.5 show that NaN is not counted at all, while -1 is counted but
    // adds nothing to the sum.
    h.observe(std::nan(""));
    h.observe(-1);
    EXPECT_EQ(h.count(), 2u);
    EXPECT_DOUBLE_EQ(h.sum(), 2.5);
}

TEST(RenderMetrics, EmptySnapshotShowsEveryFamilyOutcomeAndStateAtZero) {
    // Even a default snapshot must print every family with exactly one TYPE line and one HELP
    // line.
    const auto p = parse(renderMetrics(MetricsSnapshot{}));
    const std::map<std::string, std::string> families = {
        {"dialpool_redials_total", "counter"},  {"dialpool_redial_seconds", "histogram"},
        {"dialpool_live", "gauge"},             {"dialpool_hosts", "gauge"},
        {"dialpool_repeats_total", "counter"},  {"dialpool_redis_up", "gauge"},
        {"dialpool_leases_held", "gauge"},      {"dialpool_redis_roundtrips_total", "counter"},
        {"dialpool_redis_errors_total", "counter"},  {"dialpool_checks_total", "counter"},
        {"dialpool_check_seconds", "histogram"},
    };
    EXPECT_EQ(p.types, families);
    // count() before at() avoids throwing on a missing family; a missing HELP reads as 0 and fails
    // the check.
    for (const auto& [name, type] : families) EXPECT_EQ(p.helps.count(name) ? p.helps.at(name) : 0, 1) << name;

    for (const char* o : kOutcomes) {
        const std::string key = std::string("dialpool_redials_total{outcome=\"") + o + "\"}";
        ASSERT_TRUE(p.samples.count(key)) << key;
        EXPECT_EQ(p.samples.at(key), "0") << key;
    }
    for (const char* s : kStates) {
        const std::string key = std::string("dialpool_hosts{state=\"") + s + "\"}";
        ASSERT_TRUE(p.samples.count(key)) << key;
        EXPECT_EQ(p.samples.at(key), "0") << key;
    }
    EXPECT_EQ(p.samples.at("dialpool_redial_seconds_bucket{le=\"+Inf\"}"), "0");
    EXPECT_EQ(p.samples.at("dialpool_redial_seconds_count"), "0");
    EXPECT_EQ(p.samples.at("dialpool_redial_seconds_sum"), "0");
    EXPECT_EQ(p.samples.at("dialpool_redis_up"), "0");
}

TEST(RenderMetrics, BucketsAreCumulativeAndInfEqualsCount) {
    MetricsSnapshot s;
    // Worked through the checked bounds: le 0.5 holds 0.3 and 0.5 (2); le 1 adds 0.7 (3); le 2
    // stays 3; le 3 adds 2.9 and 3.0 (5); le 30 stays 5; le 60 adds 45 (6); le 300 adds 299 (7);
    // +Inf adds 1000 (8). The sum is 1351.4.
    for (double v : {0.3, 0.5, 0.7, 2.9, 3.0, 45.0, 299.0, 1000.0}) s.redialSeconds.observe(v);
    const auto p = parse(renderMetrics(s));
    const struct {
        const char* le;
        const char* expected;
    } cases[] = {
        {"0.5", "2"}, {"1", "3"}, {"2", "3"}, {"3", "5"}, {"30", "5"},
        {"60", "6"},  {"300", "7"}, {"+Inf", "8"},
    };
    for (const auto& c : cases) {
        const std::string key = std::string("dialpool_redial_seconds_bucket{le=\"") + c.le + "\"}";
        ASSERT_TRUE(p.samples.count(key)) << key;
        EXPECT_EQ(p.samples.at(key), c.expected) << key;
    }
    EXPECT_EQ(p.samples.at("dialpool_redial_seconds_count"), "8");
    EXPECT_DOUBLE_EQ(std::stod(p.samples.at("dialpool_redial_seconds_sum")), 1351.4);
    // One bucket line per bound plus +Inf, none repeated.
    std::size_t buckets = 0;
    // The bool adds 0 or 1, counting the keys that start with the bucket prefix.
    for (const auto& [k, v] : p.samples) buckets += k.rfind("dialpool_redial_seconds_bucket", 0) == 0;
    EXPECT_EQ(buckets, RedialHistogram::bounds().size() + 1);
}

TEST(RenderMetrics, ValuesAndUnknownLabelsAreShownEscaped) {
    MetricsSnapshot s;
    // The third outcome holds a quote, a backslash and a newline; the rendered label escapes them
    // as backslash-quote, a doubled backslash and backslash-n.
    s.redialsByOutcome = {{"ip", 12}, {"timeout1", 3}, {"odd\"one\\\nx", 1}};
    // Only two states are set; the others, such as unreachable, must still appear with 0.
    s.hostsByState = {{"live", 7}, {"backoff", 1}};
    s.live = 7;
    s.repeatsTotal = 4;
    s.redisUp = true;
    s.leasesHeld = 8;
    // The largest 64-bit unsigned value, which must be printed as its exact digits.
    s.redisRoundTrips = 18446744073709551615ull;
    const auto text = renderMetrics(s);
    const auto p = parse(text);
    EXPECT_EQ(p.samples.at("dialpool_redials_total{outcome=\"ip\"}"), "12");
    EXPECT_EQ(p.samples.at("dialpool_redials_total{outcome=\"timeout1\"}"), "3");
    EXPECT_EQ(p.samples.at("dialpool_redials_total{outcome=\"odd\\\"one\\\\\\nx\"}"), "1");
    EXPECT_EQ(p.samples.at("dialpool_hosts{state=\"live\"}"), "7");
    EXPECT_EQ(p.samples.at("dialpool_hosts{state=\"unreachable\"}"), "0");
    EXPECT_EQ(p.samples.at("dialpool_live"), "7");
    EXPECT_EQ(p.samples.at("dialpool_repeats_total"), "4");
    EXPECT_EQ(p.samples.at("dialpool_redis_up"), "1");
    EXPECT_EQ(p.samples.at("dialpool_leases_held"), "8");
    EXPECT_EQ(p.samples.at("dialpool_redis_roundtrips_total"), "18446744073709551615");
    // The text format requires the output to end with a line feed.
    EXPECT_EQ(text.back(), '\n');
}

// The format is what a real scraper reads: hand the text to the Prometheus
// client's own parser (Debian's python3-prometheus-client) and read back
// what it understood.
TEST(RenderMetrics, RealParserReadsEveryFamily) {
    const char* python = "/usr/bin/python3";
    if (access(python, X_OK) != 0) GTEST_SKIP() << "no " << python;

    MetricsSnapshot s;
    s.redialsByOutcome = {{"ip", 5}, {"weird \"out\\come\"\n", 2}};
    s.hostsByState = {{"live", 4}, {"redialling", 1}};
    s.live = 4;
    s.redisUp = true;
    s.leasesHeld = 5;
    s.redisRoundTrips = 11;
    for (double v : {0.75, 1.5, 2.0, 95.0}) s.redialSeconds.observe(v);

    // mkdtemp replaces XXXXXX with a unique name and creates the directory.
    char dir[] = "/tmp/metrics_test.XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string in = std::string(dir) + "/metrics.txt";
    const std::string script = std::string(dir) + "/read.py";
    std::ofstream(in) << renderMetrics(s);
    // The script exits with 77 when the client library is missing, so the test can tell a skip
    // from a failure.
    std::ofstream(script) << R"(import sys
try:
    from prometheus_client.parser import text_string_to_metric_families
except ImportError:
    sys.exit(77)
for fam in text_string_to_metric_families(open(sys.argv[1], encoding='utf-8').read()):
    for smp in fam.samples:
        labels = ','.join('%s=%r' % kv for kv in sorted(smp.labels.items()))
        print('%s %s %s{%s} %r' % (fam.name, fam.type, smp.name, labels, smp.value))
)";
    // 2>&1 sends Python's error output into out, so it appears in the failure message.
    const std::string cmd = std::string(python) + " " + script + " " + in + " 2>&1";
    std::string out;
    FILE* pipe = popen(cmd.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    char buf[4096];
    while (const auto n = fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
    const int status = pclose(pipe);
    // Removes the files before the status checks, because a failing ASSERT returns from the test
    // and would leave them behind.
    std::remove(in.c_str());
    std::remove(script.c_str());
    rmdir(dir);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 77) GTEST_SKIP() << "no prometheus_client";
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;

    // The client names counters without _total and histograms as such.
    for (const char* want : {
             "dialpool_redials counter dialpool_redials_total{outcome='ip'} 5.0",
             "dialpool_redials counter dialpool_redials_total{outcome='weird \"out\\\\come\"\\n'} 2.0",
             "dialpool_redials counter dialpool_redials_total{outcome='dropped'} 0.0",
             "dialpool_redial_seconds histogram dialpool_redial_seconds_bucket{le='1'} 1.0",
             "dialpool_redial_seconds histogram dialpool_redial_seconds_bucket{le='2'} 3.0",
             "dialpool_redial_seconds histogram dialpool_redial_seconds_bucket{le='+Inf'} 4.0",
             "dialpool_redial_seconds histogram dialpool_redial_seconds_count{} 4.0",
             "dialpool_redial_seconds histogram dialpool_redial_seconds_sum{} 99.25",
             "dialpool_live gauge dialpool_live{} 4.0",
             "dialpool_hosts gauge dialpool_hosts{state='redialling'} 1.0",
             "dialpool_hosts gauge dialpool_hosts{state='repeat'} 0.0",
             "dialpool_repeats counter dialpool_repeats_total{} 0.0",
             "dialpool_redis_up gauge dialpool_redis_up{} 1.0",
             "dialpool_leases_held gauge dialpool_leases_held{} 5.0",
             "dialpool_redis_roundtrips counter dialpool_redis_roundtrips_total{} 11.0",
         }) {
        // Each expected line ends in "\n", so a prefix cannot pass: 5.0 cannot match inside a
        // longer value. The redial cases work out as 0.75 in le 1 (1), 1.5 and 2.0 in le 2 (3), 95
        // only in +Inf (4), with a sum of 99.25.
        EXPECT_NE(out.find(std::string(want) + "\n"), std::string::npos) << want << "\nin:\n" << out;
    }
}
