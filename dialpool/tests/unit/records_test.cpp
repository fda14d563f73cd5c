#include "records.h"

#include "flat_json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

using namespace dialpool;

namespace {

TEST(Records, RecordRoundTripsEveryField) {
    HostRecord r;
    r.name = "adsl-3.a_b";
    r.address = "vps3.example.net";
    r.port = 19730;
    r.proxyPort = 3128;
    r.state = "live";
    r.ip = "1.2.3.4";
    r.region = "广东省深圳市 \"电信\"\\\n\x01";
    r.proxy = "1.2.3.4:3128";
    r.published = 1700000000.125;
    r.lastRedial = 1699999990.5;
    r.elapsedMs = -7;
    r.redials = 18446744073709551615ull;
    r.failures = 3;
    r.repeats = 2;
    r.owner = "host-42-0badf00d";
    const std::string text = recordJson(r);
    const auto back = parseRecord(text);
    ASSERT_TRUE(back) << text;
    EXPECT_EQ(recordJson(*back), text);
    EXPECT_EQ(back->region, r.region);
    EXPECT_EQ(back->elapsedMs, -7);
    // The field order is part of the format: crawlers and the dashboard read it.
    EXPECT_EQ(text.rfind("{\"name\":\"adsl-3.a_b\",\"address\":\"vps3.example.net\",\"port\":19730,\"proxy_port\":3128,"
                         "\"state\":\"live\",",
                         0),
              0u);
}

TEST(Records, ReadersAreLenient) {
    struct Case {
        const char* name;
        std::string text;
        bool parsed;
        std::string state;
        double published;
        std::uint64_t redials;
    } cases[] = {
        {"empty object", "{}", true, "", 0, 0},
        {"missing and mistyped fields keep their defaults",
         R"({"state":7,"published":"soon","redials":-4,"unknown":[1]})", true, "", 0, 0},
        {"numbers as the library writes them", R"({"state":"backoff","published":12.5,"redials":3.0})", true,
         "backoff", 12.5, 3},
        {"not JSON", "state=live", false, "", 0, 0},
        {"not an object", "[1,2]", false, "", 0, 0},
        {"empty", "", false, "", 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto r = parseRecord(c.text);
        ASSERT_EQ(r.has_value(), c.parsed);
        if (!r) continue;
        EXPECT_EQ(r->state, c.state);
        EXPECT_EQ(r->published, c.published);
        EXPECT_EQ(r->redials, c.redials);
    }
}

TEST(Records, EventRoundTripsAndNeedsATime) {
    const RedialEvent e{1700000000.25, "adsl1", 3.0, "timeout2", ""};
    const std::string text = eventJson(e);
    EXPECT_EQ(text, R"({"t":1700000000.25,"host":"adsl1","seconds":3.0,"outcome":"timeout2","ip":""})");
    const auto back = parseEvent(text);
    ASSERT_TRUE(back);
    EXPECT_EQ(eventJson(*back), text);
    for (const char* bad : {R"({"host":"a"})", R"({"t":"1"})", "[]", "x"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(parseEvent(bad));
    }
}

TEST(Records, Sightings) {
    EXPECT_EQ(sightingText({1700000000.5, "adsl5"}), "1700000000500 adsl5");
    struct Case {
        const char* text;
        bool parsed;
        double seconds;
        const char* host;
    } cases[] = {
        {"1700000000500 adsl5", true, 1700000000.5, "adsl5"},
        {"1700000000500", true, 1700000000.5, ""},
        {"", false, 0, ""},
        {"abc adsl5", false, 0, ""},
        {"12x adsl5", false, 0, ""},
        {"99999999999999999999999 a", false, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const auto s = parseSighting(c.text);
        ASSERT_EQ(s.has_value(), c.parsed);
        if (!s) continue;
        EXPECT_DOUBLE_EQ(s->unixSeconds, c.seconds);
        EXPECT_EQ(s->host, c.host);
    }
}

}  // namespace

namespace {

// The writer's own path must give the library's bytes wherever it is taken.
TEST(Records, TextIsWrittenAsTheLibraryWritesIt) {
    const std::string cases[] = {
        "",
        "adsl1",
        "广东省深圳市 电信",
        "quote \" backslash \\ slash / del \x7f",
        "tab\tnewline\nnul" + std::string(1, '\0') + "esc\x1b",
        "\xC0\x80",          // overlong
        "\xED\xA0\x80",      // a surrogate
        "\xF4\x90\x80\x80",  // above U+10FFFF
        "\xF0\x9F\x98\x80",  // U+1F600
        "\xE4\xB8",          // cut short
        "\x80 lone continuation",
        "\xEF\xBF\xBD",
        "\xE0\xA0\x80\xF4\x8F\xBF\xBF\xC2\x80",
    };
    for (const std::string& text : cases) {
        SCOPED_TRACE(nlohmann::json(text).dump(-1, ' ', true, nlohmann::json::error_handler_t::replace));
        std::string ours;
        FlatJson::appendText(ours, text);
        EXPECT_EQ(ours, nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    }
}

}  // namespace

namespace {

// The log's `ts` goes out to the millisecond, as the library writes that number.
TEST(FlatJson, TimesToTheMillisecondAsTheLibraryWritesThem) {
    std::vector<double> cases = {0, 0.5, 1, 1700000000, 1700000000.1, 1700000000.125, 1797143383.28049,
                                 1797143383.9999, 1797143383.0004, 999.9995, 12.3456789, 4102444800.001};
    std::mt19937_64 draw(7);
    for (int k = 0; k < 2000; ++k)
        cases.push_back(1.6e9 + std::uniform_real_distribution<double>(0, 3e8)(draw));
    for (double t : cases) {
        SCOPED_TRACE(t);
        std::string ours;
        FlatJson::appendTime(ours, t);
        EXPECT_EQ(ours, nlohmann::json(std::round(t * 1000) / 1000).dump());
    }
}

}  // namespace
