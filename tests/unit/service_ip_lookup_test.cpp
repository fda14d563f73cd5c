/*
 * Tests the node-log lookup on its own: decodeUtf8ToGbk, nodeLogUrl and lookupPublicIp.
 * lookupPublicIp fetches host 1's node log through a fake and stores the decoded body in
 * queryResponse. Only when the body has the expected shape does it write queryIp and region and
 * return true. The fixture seeds old field values, so tests can tell which fields a lookup leaves
 * alone.
 */
#include "service/ip_lookup.h"

#include <gtest/gtest.h>

#include "support/gbk.h"
#include "support/service_fakes.h"

namespace dial {
namespace {

using test::FakeFields;
using test::FakeNodeLog;
using test::Journal;

// A character with no GBK form comes out as a single '?', and conversion stops at the first NUL
// byte.
TEST(DecodeUtf8ToGbk, ConvertsUpToTheFirstNul) {
    const struct {
        const char* name;
        std::string utf8;
        std::string expected;
    } cases[] = {
        {"empty", "", ""},
        {"ascii", "IP:1.2.3.4", "IP:1.2.3.4"},
        {"markers", "IP：，地区：中国香港", "IP\xA3\xBA\xA3\xAC\xB5\xD8\xC7\xF8\xA3\xBA\xD6\xD0\xB9\xFA\xCF\xE3\xB8\xDB"},
        {"stops at NUL", std::string("ab\0cd", 5), "ab"},
        {"NUL first", std::string(1, '\0') + "IP：1.2.3.4", ""},
        {"no GBK form", "a한b", "a?b"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(decodeUtf8ToGbk(c.utf8, kCodePageGbk), c.expected);
    }
}

TEST(NodeLogUrl, IsHost1Port8081) {
    EXPECT_EQ(nodeLogUrl("10.9.0.1"), "http://10.9.0.1:8081/plug/Node/Node_Log.asp?jd=15");
    EXPECT_EQ(nodeLogUrl("node1.example"),
              "http://node1.example:8081/plug/Node/Node_Log.asp?jd=15");
}

class LookupPublicIp : public ::testing::Test {
protected:
    void SetUp() override {
        fields.texts[Field::queryResponse] = "old response";
        fields.texts[Field::queryIp] = "9.9.9.9";
        fields.texts[Field::region] = gbk("旧地区");
    }

    // Sets the fake's body before each call. The lookup always asks host 10.9.0.1.
    bool lookUp(const std::string& utf8Body) {
        nodeLog.body = utf8Body;
        return lookupPublicIp(fields, nodeLog, "10.9.0.1", kCodePageGbk);
    }

    Journal journal;
    FakeFields fields{journal};
    FakeNodeLog nodeLog{journal};
};

TEST_F(LookupPublicIp, ParsesIpAndRegion) {
    // The IP is everything between the IP marker and the next full-width comma, kept verbatim with
    // spaces and line breaks. The region comes only from the field right after the IP. It starts
    // after the first China marker and stops at a second China or IP marker. It is cut to 12 GBK
    // bytes, even inside a character, unless its first 8 bytes are the Hong Kong text, which is
    // kept whole.
    const struct {
        const char* name;
        std::string body;  // UTF-8, as the node host sends it
        std::string ip;
        std::string region;  // GBK
    } cases[] = {
        {"worked example", "IP：1.2.3.4，地区：中国广东省深圳市 电信，", "1.2.3.4", gbk("广东省深圳市")},
        {"text before the marker", "节点15 IP：1.2.3.4，地区：中国广东省深圳市 电信，时间：今天",
         "1.2.3.4", gbk("广东省深圳市")},
        {"Hong Kong kept whole", "IP：5.6.7.8，地区：中国香港 电信，", "5.6.7.8", gbk("中国香港")},
        {"Hong Kong at the end", "IP：5.6.7.8，地区：中国香港", "5.6.7.8", gbk("中国香港")},
        {"shorter than 12 bytes", "IP：1.2.3.4，地区：中国上海，", "1.2.3.4", gbk("上海")},
        {"China twice", "IP：1.2.3.4，地区：中国北京中国电信，", "1.2.3.4", gbk("北京")},
        {"China not first", "IP：1.2.3.4，地区：亚洲中国浙江省杭州市，", "1.2.3.4", gbk("浙江省杭州市")},
        {"spaces kept in the IP", "IP： 1.2.3.4 ，地区：中国广东，", " 1.2.3.4 ", gbk("广东")},
        {"line break kept in the IP", "IP：1.2.3.4\r\n，地区：中国广东，", "1.2.3.4\r\n", gbk("广东")},
        // The space counts towards the 8 bytes, so this is no longer Hong Kong.
        {"space before Hong Kong", "IP：1.2.3.4，地区： 中国香港，", "1.2.3.4", gbk("香港")},
        {"mixed width, 12-byte cut", "IP：1.2.3.4，地区：中国ab广东省深圳市，", "1.2.3.4", gbk("ab广东省深圳")},
        {"cut inside a character", "IP：1.2.3.4，地区：中国a广东省深圳市，", "1.2.3.4",
         gbk("a广东省深圳市").substr(0, 12)},
        {"second IP marker ends the text", "IP：1.1.1.1，地区：中国福建IP：2.2.2.2，", "1.1.1.1", gbk("福建")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // TEST_F runs SetUp only once per test, so each case calls it again to restore the seeded
        // values.
        SetUp();
        EXPECT_TRUE(lookUp(c.body));
        // queryResponse holds the whole body converted to GBK, not just the parsed parts.
        EXPECT_EQ(fields.texts[Field::queryResponse], gbk(c.body));
        EXPECT_EQ(fields.texts[Field::queryIp], c.ip);
        EXPECT_EQ(fields.texts[Field::region], c.region);
    }
}

TEST_F(LookupPublicIp, ResponseOfAnotherShapeIsLikeAnEmptyOne) {
    const struct {
        const char* name;
        std::string body;
    } cases[] = {
        {"empty body", ""},
        {"NUL first", std::string(1, '\0') + "IP：1.2.3.4，地区：中国广东，"},
        {"error page", "<html><body>502 Bad Gateway</body></html>"},
        {"no IP marker", "地区：中国广东省深圳市，"},
        {"nothing after the IP marker", "节点IP："},
        {"no comma after the IP", "IP：1.2.3.4 地区：中国广东"},
        {"empty IP", "IP：，地区：中国广东，"},
        {"nothing after the comma", "IP：1.2.3.4，"},
        {"empty field after the IP", "IP：1.2.3.4，，地区：中国广东，"},
        {"region in a later field", "IP：1.2.3.4，时间：8点，地区：中国广东，"},
        {"no region marker", "IP：1.2.3.4，中国广东，"},
        {"empty region", "IP：1.2.3.4，地区：，"},
        {"outside China", "IP：1.2.3.4，地区：美国加州，"},
        {"nothing after China", "IP：1.2.3.4，地区：中国，"},
        {"nothing between China and China", "IP：1.2.3.4，地区：中国中国广东，"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        EXPECT_FALSE(lookUp(c.body));
        // On failure queryResponse still takes the decoded body, empty for a NUL-first body.
        // queryIp and region keep their seeded values.
        EXPECT_EQ(fields.texts[Field::queryResponse], decodeUtf8ToGbk(c.body, kCodePageGbk));
        EXPECT_EQ(fields.texts[Field::queryIp], "9.9.9.9");
        EXPECT_EQ(fields.texts[Field::region], gbk("旧地区"));
    }
}

TEST_F(LookupPublicIp, AsksHost1ForTheNodeLogOnce) {
    lookUp("IP：1.2.3.4，地区：中国广东，");
    const auto requests = test::entriesOf(journal, "get");
    ASSERT_EQ(requests.size(), 1u);
    // Exactly one fetch is made, from the host passed to lookupPublicIp.
    EXPECT_EQ(requests[0].target, "http://10.9.0.1:8081/plug/Node/Node_Log.asp?jd=15");
}

}  // namespace
}  // namespace dial
