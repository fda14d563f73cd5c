/*
 * Tests how the node host answers its one page: which methods and targets get the region line,
 * which client address it reports when a trusted proxy forwards the request, how address, CIDR and
 * listen-address text parse, and what dialserver reads back from the page. Each test walks a table
 * of cases. smallDb and nets build the region database and the trusted list that the answer tests
 * share, and answerNodeRequest takes the method, target, peer and forwarded header together with
 * them.
 */
#include "node_host.h"

#include <gtest/gtest.h>

#include <string>

#include "region_db_fixture.h"
#include "service/ip_lookup.h"
#include "text/codepage.h"

using namespace dialpool;
using dialpool::test::buildDb;

namespace {

// Three ranges: 1.0.0.x gives kShenzhen, 6.x.x.x gives a country other than China (answered as
// 中国境外美国), and 10.x.x.x gives a record that the answers turn into an empty region.
RegionDb smallDb() {
    std::string error;
    auto db = RegionDb::fromBytes(buildDb({
                                      {"1.0.0.0", "1.0.0.255", "中国|0|广东省|深圳市|电信"},
                                      {"6.0.0.0", "6.255.255.255", "美国|0|亚利桑那|0|0"},
                                      {"10.0.0.0", "10.255.255.255", "0|0|0|内网IP|内网IP"},
                                  }),
                                  error);
    EXPECT_TRUE(db) << error;
    return std::move(*db);
}

// A list that fails to parse is recorded against its text, and the test goes on with an empty
// list, which trusts no proxy.
TrustedNets nets(const char* list) {
    std::string error;
    auto trusted = TrustedNets::parse(list, error);
    EXPECT_TRUE(trusted) << list << ": " << error;
    return trusted ? *trusted : TrustedNets();
}

// The cases below show how a target matches: the path is case-sensitive and exact, any query is
// allowed, and an absolute-form target counts by its path alone.
constexpr const char* kQuery = "/plug/Node/Node_Log.asp?jd=15";
const std::string kShenzhen = "中国广东省深圳市 电信";

TEST(NodeAnswer, PathsAndMethods) {
    const RegionDb db = smallDb();
    // allow is the Allow header expected: "GET" on 405, empty otherwise. The method is judged only
    // once the path matches, so POST to another path gives 404, not 405.
    const struct {
        const char* method;
        const char* target;
        int status;
        const char* allow;
    } cases[] = {
        {"GET", kQuery, 200, ""},
        {"GET", "/plug/Node/Node_Log.asp", 200, ""},
        {"GET", "/plug/Node/Node_Log.asp?jd=1&x=2", 200, ""},
        {"GET", "/", 404, ""},
        {"GET", "/plug/Node/Node_Log.aspx?jd=15", 404, ""},
        {"GET", "/plug/node/node_log.asp?jd=15", 404, ""},
        {"GET", "/plug/Node/Node_Log.asp/x", 404, ""},
        {"GET", "http://node1:8081/plug/Node/Node_Log.asp?jd=15", 200, ""},
        {"GET", "http://node1:8081", 404, ""},
        {"POST", kQuery, 405, "GET"},
        {"HEAD", kQuery, 405, "GET"},
        {"PUT", "/plug/Node/Node_Log.asp", 405, "GET"},
        {"POST", "/elsewhere", 404, ""},
    };
    for (const auto& c : cases) {
        const NodeAnswer a = answerNodeRequest({c.method, c.target, "1.0.0.7", ""}, db, TrustedNets());
        EXPECT_EQ(a.status, c.status) << c.method << " " << c.target;
        EXPECT_EQ(a.allow, c.allow) << c.method << " " << c.target;
        // The body is "IP：", the address, "，地区：", the region and a closing full-width comma; error
        // bodies must not carry that line.
        if (c.status == 200) {
            EXPECT_EQ(a.contentType, "text/html; charset=utf-8");
            EXPECT_EQ(a.body, "IP：1.0.0.7，地区：" + kShenzhen + "，");
        } else {
            EXPECT_EQ(a.body.find("IP："), std::string::npos) << c.method << " " << c.target;
        }
    }
}

TEST(NodeAnswer, TheAddressIsThePeerOrWhatATrustedProxyForwards) {
    const RegionDb db = smallDb();
    const TrustedNets trusted = nets("10.0.0.0/8, ::1");
    const struct {
        const char* name;
        const char* peer;
        const char* forwardedFor;
        int status;
        std::string address;
        std::string region;
    } cases[] = {
        {"peer", "1.0.0.7", "", 200, "1.0.0.7", kShenzhen},
        {"IPv4-mapped peer", "::ffff:1.0.0.7", "", 200, "1.0.0.7", kShenzhen},
        {"IPv6 peer", "2001:db8::7", "", 200, "2001:db8::7", ""},
        {"abroad", "6.1.2.3", "", 200, "6.1.2.3", "中国境外美国"},
        {"private peer", "10.0.0.3", "", 200, "10.0.0.3", ""},
        {"untrusted peer's header is ignored", "1.0.0.7", "6.1.2.3", 200, "1.0.0.7", kShenzhen},
        {"untrusted peer's bad header is ignored", "1.0.0.7", "junk", 200, "1.0.0.7", kShenzhen},
        {"trusted proxy", "10.0.0.3", "1.0.0.9", 200, "1.0.0.9", kShenzhen},
        {"trusted proxy, IPv4-mapped", "::ffff:10.0.0.3", "1.0.0.9", 200, "1.0.0.9", kShenzhen},
        {"trusted IPv6 proxy", "::1", "1.0.0.9", 200, "1.0.0.9", kShenzhen},
        {"chain of trusted proxies", "10.0.0.3", "1.0.0.9, 10.0.0.4,10.0.0.5", 200, "1.0.0.9", kShenzhen},
        {"a client cannot forge the left part", "10.0.0.3", "6.6.6.6, 1.0.0.9", 200, "1.0.0.9", kShenzhen},
        {"all trusted: the leftmost", "10.0.0.3", "10.0.0.9,10.0.0.4", 200, "10.0.0.9", ""},
        {"forwarded IPv4-mapped", "10.0.0.3", "::ffff:1.0.0.9", 200, "1.0.0.9", kShenzhen},
        {"forwarded IPv6 in brackets", "10.0.0.3", "[2001:db8::9]", 200, "2001:db8::9", ""},
        {"trusted proxy, no header", "10.0.0.3", "", 200, "10.0.0.3", ""},
        {"trusted proxy, not an address", "10.0.0.3", "unknown", 400, "", ""},
        {"trusted proxy, with a port", "10.0.0.3", "1.0.0.9:4711", 400, "", ""},
        {"trusted proxy, empty element", "10.0.0.3", "1.0.0.9,", 400, "", ""},
        {"trusted proxy, bad element left of a good one", "10.0.0.3", "x, 10.0.0.4", 400, "", ""},
        {"no peer address", "", "", 500, "", ""},
    };
    for (const auto& c : cases) {
        const NodeAnswer a = answerNodeRequest({"GET", kQuery, c.peer, c.forwardedFor}, db, trusted);
        EXPECT_EQ(a.status, c.status) << c.name;
        if (c.status == 200) {
            // Expected bodies come from nodeLogBody, so these cases test the chosen address and
            // region, not the page's wording.
            EXPECT_EQ(a.body, nodeLogBody(c.address, c.region)) << c.name;
        }
    }
}

TEST(NodeAnswer, CidrsAndTheirErrors) {
    const struct {
        const char* text;
        const char* inside;
        const char* outside;
    } good[] = {
        {"10.0.0.0/8", "10.255.1.2", "11.0.0.0"},
        {"192.168.4.0/22", "192.168.7.255", "192.168.8.0"},
        {"1.2.3.4", "1.2.3.4", "1.2.3.5"},
        {"1.2.3.4/32", "::ffff:1.2.3.4", "1.2.3.5"},
        {"0.0.0.0/0", "255.255.255.255", "::1"},
        {"2001:db8::/32", "2001:db8:ffff::1", "2001:db9::"},
        {"::1", "::1", "127.0.0.1"},
        {" 127.0.0.0/8 ", "127.1.2.3", "128.0.0.0"},
    };
    for (const auto& c : good) {
        std::string error;
        const auto cidr = parseCidr(c.text, error);
        ASSERT_TRUE(cidr) << c.text << ": " << error;
        EXPECT_TRUE(cidr->contains(*parseIpAddress(c.inside))) << c.text << " " << c.inside;
        EXPECT_FALSE(cidr->contains(*parseIpAddress(c.outside))) << c.text << " " << c.outside;
    }
    const struct {
        const char* text;
        const char* error;
    } bad[] = {
        {"", "\"\" is not an address or CIDR"},
        {"10.0.0/8", "\"10.0.0/8\" is not an address or CIDR"},
        {"host.example/8", "is not an address or CIDR"},
        {"10.0.0.0/33", "\"10.0.0.0/33\": the prefix length must be 0..32"},
        {"2001:db8::/129", "the prefix length must be 0..128"},
        {"10.0.0.0/", "the prefix length must be 0..32"},
        {"10.0.0.0/-1", "the prefix length must be 0..32"},
        {"10.0.0.0/8/8", "the prefix length must be 0..32"},
        {"10.1.0.0/8", "\"10.1.0.0/8\" has bits set past its prefix (the network is 10.0.0.0/8)"},
    };
    for (const auto& c : bad) {
        std::string error;
        EXPECT_FALSE(parseCidr(c.text, error)) << c.text;
        EXPECT_NE(error.find(c.error), std::string::npos) << c.text << ": " << error;
    }
    std::string error;
    // One empty element between commas fails the whole list, while an empty string parses to no
    // nets.
    EXPECT_FALSE(TrustedNets::parse("10.0.0.0/8,,::1", error));
    EXPECT_NE(error.find("\"\" is not an address"), std::string::npos) << error;
    auto list = TrustedNets::parse("10.0.0.0/8,::1", error);
    ASSERT_TRUE(list) << error;
    EXPECT_EQ(list->nets().size(), 2u);
    EXPECT_TRUE(TrustedNets::parse("", error)->nets().empty());
}

TEST(NodeAnswer, ListenAddresses) {
    // From the cases: IPv6 hosts must be bracketed and IPv4 hosts must not, the port is 1..65535
    // in digits only, and host names are refused.
    const struct {
        const char* text;
        bool ok;
        const char* host = "";
        int port = 0;
    } cases[] = {
        {"0.0.0.0:8081", true, "0.0.0.0", 8081},
        {"127.0.0.1:1", true, "127.0.0.1", 1},
        {"[::]:8081", true, "::", 8081},
        {"[::1]:65535", true, "::1", 65535},
        {"127.0.0.1:0", false},
        {"127.0.0.1:65536", false},
        {"127.0.0.1:", false},
        {"127.0.0.1:80a", false},
        {"127.0.0.1", false},
        {":8081", false},
        {"::1:8081", false},
        {"[127.0.0.1]:8081", false},
        {"localhost:8081", false},
    };
    for (const auto& c : cases) {
        const auto at = parseListenAddress(c.text);
        EXPECT_EQ(at.has_value(), c.ok) << c.text;
        if (at && c.ok) {
            EXPECT_EQ(at->host, c.host) << c.text;
            EXPECT_EQ(at->port, c.port) << c.text;
        }
    }
}

// What dialserver makes of the answer: decoded to GBK, then its own parser.
TEST(NodeAnswer, DialserverReadsTheAddressAndRegion) {
    // Converts UTF-8 to GBK, the bytes dialserver reads.
    auto gbk = [](const std::string& utf8) { return dial::decodeUtf8ToGbk(utf8, dial::kCodePageGbk); };
    // shown is the region dialserver keeps, at most 12 GBK bytes: 内蒙古呼和浩特市 is cut after six
    // two-byte characters to 内蒙古呼和浩.
    const struct {
        const char* name;
        std::optional<RegionRecord> record;
        std::optional<std::string> shown;  // GBK; nothing: dialserver answers 查询超时2
    } cases[] = {
        {"province and city", RegionRecord{"中国", "广东省", "深圳市", "电信"}, gbk("广东省深圳市")},
        {"municipality", RegionRecord{"中国", "北京", "北京市", "联通"}, gbk("北京市 联通")},
        {"long province, cut", RegionRecord{"中国", "内蒙古", "呼和浩特市", "联通"}, gbk("内蒙古呼和浩")},
        {"carrier only", RegionRecord{"中国", "", "", "阿里巴巴"}, gbk(" 阿里巴巴")},
        {"nothing but China", RegionRecord{"中国", "", "", ""}, gbk("未知")},
        {"Hong Kong", RegionRecord{"中国", "香港", "", "电讯盈科"}, gbk("中国香港")},
        {"Macau", RegionRecord{"中国", "澳门", "", "阿卡迈"}, gbk("澳门 阿卡迈")},
        // 12 bytes end on the lead byte of 中; the window shows it as "?".
        {"Taiwan", RegionRecord{"中国", "台湾省", "台北", "中华电信"}, gbk("台湾省台北 ") + "\xD6"},
        {"abroad", RegionRecord{"美国", "加利福尼亚", "", "康卡斯特"}, gbk("境外美国")},
        {"abroad, long name", RegionRecord{"澳大利亚", "", "", ""}, gbk("境外澳大利亚")},
        {"not placed", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        // The address is fixed, so only the region text varies between cases.
        const std::string body = nodeLogBody("1.2.3.4", regionText(c.record));
        const auto read = dial::parseNodeLog(gbk(body));
        ASSERT_EQ(read.has_value(), c.shown.has_value()) << c.name;
        if (!read) continue;
        EXPECT_EQ(read->ip, "1.2.3.4") << c.name;
        EXPECT_EQ(read->region, *c.shown) << c.name;
    }
}

}  // namespace
