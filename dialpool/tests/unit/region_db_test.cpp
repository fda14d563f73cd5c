#include "region_db.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "region_db_fixture.h"

using dialpool::RegionDb;
using dialpool::RegionRecord;
using dialpool::regionText;
using dialpool::test::buildDb;
using dialpool::test::ip;
using dialpool::test::putU32;
using dialpool::test::Range;

namespace {

RegionDb loaded(std::string bytes) {
    std::string error;
    auto db = RegionDb::fromBytes(std::move(bytes), error);
    EXPECT_TRUE(db) << error;
    return std::move(*db);
}

std::string textAt(const RegionDb& db, const char* address) { return regionText(db.find(ip(address))); }

const std::vector<Range> kSmall = {
    {"1.0.0.0", "1.0.0.255", "中国|0|广东省|深圳市|电信"},
    {"1.0.1.0", "1.0.1.0", "美国|0|加利福尼亚|0|0"},
    // a gap: 1.0.1.1 - 1.0.1.255
    {"1.0.2.0", "1.0.2.255", "0|0|0|内网IP|内网IP"},
    {"200.0.0.0", "255.255.255.255", "中国|0|北京|北京市|联通"},
};

TEST(RegionDb, FindsTheRangeHoldingTheAddress) {
    const RegionDb db = loaded(buildDb(kSmall));
    EXPECT_EQ(db.ranges(), 4u);
    const struct {
        const char* address;
        std::string text;
    } cases[] = {
        {"0.0.0.0", ""},  // before the first range
        {"0.255.255.255", ""},
        {"1.0.0.0", "中国广东省深圳市 电信"},
        {"1.0.0.128", "中国广东省深圳市 电信"},
        {"1.0.0.255", "中国广东省深圳市 电信"},
        {"1.0.1.0", "中国境外美国"},  // a range of one address
        {"1.0.1.1", ""},              // the gap
        {"1.0.1.255", ""},
        {"1.0.2.7", ""},  // country not known
        {"199.255.255.255", ""},
        {"200.0.0.0", "中国北京市 联通"},
        {"255.255.255.255", "中国北京市 联通"},
    };
    for (const auto& c : cases) EXPECT_EQ(textAt(db, c.address), c.text) << c.address;
}

TEST(RegionDb, RecordsUnfitForAnAnswerPlaceNothing) {
    const struct {
        const char* name;
        std::string record;
    } cases[] = {
        {"four parts", "中国|0|广东省|深圳市"},
        {"six parts", "中国|0|广东省|深圳市|电信|x"},
        {"empty", ""},
        {"not UTF-8", "中国|0|\xB9\xE3\xB6\xAB|0|0"},
        {"cut inside a character", "中国|0|广东省|深圳市|电\xE4\xBF"},
        {"overlong", "中国|0|\xC0\xAF|0|0"},
        {"surrogate", "中国|0|\xED\xA0\x80|0|0"},
        {"line end", "中国|0|广东省\n|0|0"},
        {"NUL", std::string("中国|0|广东省\0|0|0", 23)},
        {"full-width comma", "中国|0|广东省，深圳|0|0"},
        {"full-width colon", "中国|0|地区：深圳|0|0"},
    };
    for (const auto& c : cases) {
        const RegionDb db = loaded(buildDb({{"1.0.0.0", "1.0.0.255", c.record}}));
        EXPECT_FALSE(db.find(ip("1.0.0.1"))) << c.name;
    }
}

TEST(RegionDb, CorruptFilesAreRefusedWithTheReason) {
    const std::string good = buildDb(kSmall);
    const std::size_t first = good.size() - 14 - 4 * 12;
    auto with = [&](std::size_t at, std::uint32_t value) {
        std::string bytes = good;
        putU32(bytes, at, value);
        return bytes;
    };
    const struct {
        const char* name;
        std::string bytes;
        const char* error;
    } cases[] = {
        {"empty", "", "too short"},
        {"header only, cut", good.substr(0, 7), "too short"},
        {"index past the end", good.substr(0, first + 3 * 12 + 5), "bad header"},
        {"last before first", with(4, static_cast<std::uint32_t>(first - 12)), "bad header"},
        {"index not in whole entries", with(4, static_cast<std::uint32_t>(first + 3 * 12 - 1)), "bad header"},
        {"index inside the header", with(0, 4), "bad header"},
        {"start after end", with(first + 12, ip("1.0.1.1")), "index entry 2 of 4: range out of order"},
        {"overlapping ranges", with(first + 12, ip("1.0.0.255")), "index entry 2 of 4: range out of order"},
        {"ranges not sorted", with(first + 2 * 12, ip("0.0.0.1")), "index entry 3 of 4: range out of order"},
        {"record past the end", with(first + 8, 0xFF000000u | static_cast<std::uint32_t>(good.size() - 10)),
         "index entry 1 of 4: record outside the file"},
        {"record shorter than its city id", with(first + 3 * 12 + 8, 3u << 24 | 8u),
         "index entry 4 of 4: record outside the file"},
    };
    for (const auto& c : cases) {
        std::string error;
        EXPECT_FALSE(RegionDb::fromBytes(c.bytes, error)) << c.name;
        EXPECT_NE(error.find(c.error), std::string::npos) << c.name << ": " << error;
    }
}

TEST(RegionDb, EveryTruncationIsRefusedOrStillAnswersSafely) {
    const std::string good = buildDb(kSmall);
    for (std::size_t size = 0; size < good.size(); ++size) {
        std::string error;
        auto db = RegionDb::fromBytes(good.substr(0, size), error);
        if (!db) {
            EXPECT_FALSE(error.empty());
            continue;
        }
        // Only the trailing words may go: the index is whole.
        EXPECT_EQ(textAt(*db, "1.0.0.1"), "中国广东省深圳市 电信") << size;
    }
}

TEST(RegionDb, LoadNamesTheFileInItsErrors) {
    std::string error;
    EXPECT_FALSE(RegionDb::load("/nonexistent/ip2region.db", error));
    EXPECT_EQ(error, "/nonexistent/ip2region.db: No such file or directory");
    EXPECT_FALSE(RegionDb::load("/", error));
    EXPECT_EQ(error.rfind("/: not a region database", 0), 0u) << error;

    const std::string path = ::testing::TempDir() + "region_db_test.db";
    {
        std::ofstream out(path, std::ios::binary);
        out << buildDb(kSmall).substr(0, 20);
    }
    EXPECT_FALSE(RegionDb::load(path, error));
    EXPECT_EQ(error.rfind(path + ": bad header", 0), 0u) << error;
    {
        std::ofstream out(path, std::ios::binary);
        out << buildDb(kSmall);
    }
    auto db = RegionDb::load(path, error);
    ASSERT_TRUE(db) << error;
    EXPECT_EQ(textAt(*db, "1.0.0.1"), "中国广东省深圳市 电信");
    std::remove(path.c_str());
}

TEST(RegionText, ShapesChinaItsRegionsAndTheRestOfTheWorld) {
    const struct {
        const char* name;
        std::optional<RegionRecord> record;
        std::string text;
    } cases[] = {
        {"province, city, carrier", RegionRecord{"中国", "广东省", "深圳市", "电信"}, "中国广东省深圳市 电信"},
        {"no carrier", RegionRecord{"中国", "广东省", "深圳市", ""}, "中国广东省深圳市"},
        {"no city", RegionRecord{"中国", "江西省", "", "铁通"}, "中国江西省 铁通"},
        {"city extends the province", RegionRecord{"中国", "北京", "北京市", "联通"}, "中国北京市 联通"},
        {"city repeats the province", RegionRecord{"中国", "北京市", "北京市", "联通"}, "中国北京市 联通"},
        {"city inside the province name only", RegionRecord{"中国", "新疆", "和田", "电信"}, "中国新疆和田 电信"},
        {"Hong Kong", RegionRecord{"中国", "香港", "", "电讯盈科"}, "中国香港 电讯盈科"},
        {"Hong Kong alone", RegionRecord{"中国", "香港", "", ""}, "中国香港"},
        {"Macau", RegionRecord{"中国", "澳门", "", "阿卡迈"}, "中国澳门 阿卡迈"},
        {"Taiwan", RegionRecord{"中国", "台湾省", "台北", "中华电信"}, "中国台湾省台北 中华电信"},
        {"carrier only", RegionRecord{"中国", "", "", "阿里巴巴"}, "中国 阿里巴巴"},
        {"nothing but the country", RegionRecord{"中国", "", "", ""}, "中国未知"},
        {"province repeating the country", RegionRecord{"中国", "中国中国广东省", "中国", ""}, "中国广东省"},
        // A second 中国 anywhere would end what dialserver reads.
        {"中国 where two parts meet", RegionRecord{"中国", "中", "国中国", ""}, "中国未知"},
        {"中国 inside a part", RegionRecord{"中国", "广东省", "深中国圳市", "中国电信"}, "中国广东省深圳市 电信"},
        {"中国 joined by dropping one", RegionRecord{"中国", "中中国国", "", "联通"}, "中国 联通"},
        {"abroad, a name holding 中国", RegionRecord{"非中国地区", "", "", ""}, "中国境外非地区"},
        {"abroad with province and carrier", RegionRecord{"美国", "加利福尼亚", "旧金山", "康卡斯特"}, "中国境外美国"},
        {"abroad, long name", RegionRecord{"圣文森特和格林纳丁斯", "", "", ""}, "中国境外圣文森特和格林纳丁斯"},
        {"country not known", RegionRecord{"", "", "内网IP", "内网IP"}, ""},
        {"no record", std::nullopt, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(regionText(c.record), c.text) << c.name;
}

// The database that scripts/setup fetches.
TEST(RegionDbFile, KnownAddresses) {
    std::string error;
    auto db = RegionDb::load(DIALPOOL_TEST_REGION_DB, error);
    ASSERT_TRUE(db) << error << "\n(scripts/setup fetches the region database into build/ip2region)";
    EXPECT_GT(db->ranges(), 600000u);
    const struct {
        const char* address;
        std::string text;
    } cases[] = {
        {"1.0.1.5", "中国福建省福州市 电信"},
        {"1.0.8.1", "中国广东省广州市 电信"},
        {"1.2.2.1", "中国北京市 联通"},
        {"1.118.1.1", "中国上海市"},
        {"1.24.0.1", "中国内蒙古呼和浩特市 联通"},
        {"14.104.0.1", "中国重庆市 电信"},
        {"36.96.0.1", "中国新疆和田 电信"},
        {"36.192.195.1", "中国江西省 铁通"},
        {"8.128.4.1", "中国 阿里巴巴"},
        {"1.32.192.1", "中国香港"},
        {"1.36.0.1", "中国香港 电讯盈科"},
        {"23.36.128.1", "中国澳门 阿卡迈"},
        {"1.34.0.1", "中国台湾省 中华电信"},
        {"1.32.208.1", "中国台湾省台北"},
        {"1.0.0.1", "中国境外澳大利亚"},
        {"1.1.64.1", "中国境外日本"},
        {"12.0.64.1", "中国境外美国"},
        {"0.0.0.0", ""},
        {"10.1.2.3", ""},
        {"127.0.0.1", ""},
        {"192.168.1.1", ""},
        {"203.0.113.7", ""},
        {"255.255.255.255", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(textAt(*db, c.address), c.text) << c.address;
}

}  // namespace
