/*
 * Checks makeRequestPlan, which turns WebRequestParams into the values the executor hands to the
 * platform calls: method, header block, request flags, agent, proxy settings, target and body.
 * paramsFor sets only the URL, so each case differs from the defaults only in the fields it sets.
 */
#include <gtest/gtest.h>

#include "http/web_request.h"

namespace dial {
namespace {

constexpr const char* kUrl = "http://h.cn/p";
// The three default lines in their fixed order, joined by CRLF with no trailing CRLF; Referer
// repeats the whole URL.
constexpr const char* kDefaults = "Accept: */*\r\nReferer: http://h.cn/p\r\nAccept-Language: zh-cn";
// Starts with CRLF because it is appended after the defaults.
constexpr const char* kFormType = "\r\nContent-Type: application/x-www-form-urlencoded";

WebRequestParams paramsFor(std::string url) {
    WebRequestParams params;
    params.url = std::move(url);
    return params;
}

// Indices 0 to 8 pick from texts in order, while -1 and 9 fall back to 0. The GET plan's body is
// empty even though bodyText is set.
TEST(RequestPlan, MethodIndexIsClampedToGet) {
    const char* texts[] = {"GET", "POST", "HEAD", "PUT", "OPTIONS",
                           "DELETE", "TRACE", "CONNECT", "PATCH"};
    for (int index = -1; index <= 9; ++index) {
        SCOPED_TRACE(index);
        WebRequestParams params = paramsFor(kUrl);
        params.method = index;
        params.bodyText = "payload";
        const RequestPlan plan = makeRequestPlan(params);
        const int expected = index < 0 || index > 8 ? 0 : index;
        EXPECT_EQ(plan.method, expected);
        EXPECT_EQ(plan.methodText, texts[expected]);
        EXPECT_EQ(plan.body, expected == 0 ? "" : "payload");
    }
}

// Extras come first, then each default whose name the extras lack, found ignoring case. The check
// is a substring search, so "X-Accept" also suppresses Accept. The form Content-Type follows only
// for method 1, only with defaults on, and only when no Content-Type is present. A non-empty
// cookie text ends the block as a CRLF-led Cookie line, and an exact "Cookie: " prefix is kept
// rather than doubled. Raw extras keep their trailing CRLF, which leaves a blank line before the
// defaults.
TEST(RequestPlan, HeaderText) {
    struct {
        const char* name;
        int method;
        std::string extraHeaders;
        bool addDefaultHeaders;
        bool normalizeHeaders;
        // nullopt means no cookies were supplied; an empty string counts as supplied but adds no
        // line.
        std::optional<std::string> cookies;
        std::string expected;
    } cases[] = {
        {"system request", 0, "", true, true, std::nullopt, kDefaults},
        {"post adds form type", 1, "", true, true, std::nullopt,
         std::string(kDefaults) + kFormType},
        {"put has no form type", 3, "", true, true, std::nullopt, kDefaults},
        {"content type present in any case", 1, "content-type: text/plain", true, true,
         std::nullopt,
         "Content-Type: text/plain\r\nAccept: */*\r\nReferer: http://h.cn/p\r\n"
         "Accept-Language: zh-cn"},
        {"presence test ignores case", 1, "CONTENT-TYPE: x", true, false, std::nullopt,
         "CONTENT-TYPE: x\r\nAccept: */*\r\nReferer: http://h.cn/p\r\nAccept-Language: zh-cn"},
        {"accept present", 0, "accept: text/html", true, true, std::nullopt,
         "Accept: text/html\r\nReferer: http://h.cn/p\r\nAccept-Language: zh-cn"},
        {"X-Accept suppresses Accept", 0, "X-Accept: 1", true, true, std::nullopt,
         "X-Accept: 1\r\nReferer: http://h.cn/p\r\nAccept-Language: zh-cn"},
        {"referer present", 0, "referer: r", true, true, std::nullopt,
         "Referer: r\r\nAccept: */*\r\nAccept-Language: zh-cn"},
        {"accept-language present", 0, "ACCEPT-LANGUAGE: en", true, false, std::nullopt,
         "ACCEPT-LANGUAGE: en\r\nAccept: */*\r\nReferer: http://h.cn/p"},
        {"all present", 1, "Accept: a\r\nReferer: r\r\nAccept-Language: l\r\nContent-Type: c",
         true, true, std::nullopt, "Accept: a\r\nReferer: r\r\nAccept-Language: l\r\nContent-Type: c"},
        {"defaults off, nothing", 1, "", false, true, std::nullopt, ""},
        {"defaults off, cookies", 0, "", false, true, "a=1", "\r\nCookie: a=1"},
        {"cookie after defaults", 0, "", true, true, "a=1; b=2",
         std::string(kDefaults) + "\r\nCookie: a=1; b=2"},
        {"cookies with their own name", 0, "", false, true, "Cookie: a=1", "\r\nCookie: a=1"},
        {"own name is case-sensitive", 0, "", false, true, "cookie: a=1",
         "\r\nCookie: cookie: a=1"},
        {"empty cookies add no line", 0, "", false, true, "", ""},
        {"normalized extras", 0, "x-a: 1\r\njunk\r\n", false, true, std::nullopt, "X-A: 1"},
        {"raw extras", 0, "x-a: 1\r\njunk\r\n", false, false, std::nullopt, "x-a: 1\r\njunk\r\n"},
        {"raw extras with defaults", 0, "x: 1\r\n", true, false, std::nullopt,
         "x: 1\r\n\r\nAccept: */*\r\nReferer: http://h.cn/p\r\nAccept-Language: zh-cn"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WebRequestParams params = paramsFor(kUrl);
        params.method = c.method;
        params.extraHeaders = c.extraHeaders;
        params.addDefaultHeaders = c.addDefaultHeaders;
        params.normalizeHeaders = c.normalizeHeaders;
        params.cookies = c.cookies;
        EXPECT_EQ(makeRequestPlan(params).headers, c.expected);
    }
}

TEST(RequestPlan, RequestFlags) {
    struct {
        const char* name;
        std::string url;
        std::optional<std::string> cookies;
        bool noRedirect;
        std::uint32_t flags;
        bool secure;
    } cases[] = {
        {"plain http", "http://h/", std::nullopt, false, 0x80004010, false},
        {"https", "https://h/", std::nullopt, false, 0x80800010, true},
        {"https in capitals", "HTTPS://h/", std::nullopt, false, 0x80800010, true},
        {"https without slashes", "https:h/", std::nullopt, false, 0x80004010, false},
        {"empty cookies supplied", "http://h/", "", false, 0x80084010, false},
        {"no redirect", "http://h/", std::nullopt, true, 0x80204010, false},
        {"all", "https://h/", "a=1", true, 0x80A80010, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WebRequestParams params = paramsFor(c.url);
        params.cookies = c.cookies;
        params.noRedirect = c.noRedirect;
        const RequestPlan plan = makeRequestPlan(params);
        EXPECT_EQ(plan.requestFlags, c.flags);
        EXPECT_EQ(plan.secure, c.secure);
    }
}

// With normalization, the User-Agent line is picked out by its exact name and its value is trimmed
// of spaces and full-width blanks. With no such line, the agent is kDefaultUserAgent.
TEST(RequestPlan, Agent) {
    struct {
        const char* name;
        std::string extraHeaders;
        bool normalizeHeaders;
        std::string agent;
    } cases[] = {
        {"default", "", true, std::string(kDefaultUserAgent)},
        {"from the line", "X: 1\r\nUser-Agent: Probe/1\r\nY: 2", true, "Probe/1"},
        {"normalized name", "user-agent:  Probe/2 ", true, "Probe/2"},
        {"full-width blanks", "User-Agent:\xA1\xA1Probe\xA1\xA1", true, "Probe"},  // 　Probe　
        // Found ignoring case but not picked out case-sensitively: the value
        // after the block's first colon is taken instead.
        {"raw lower-case name", "user-agent: Probe/3", false, "Probe/3"},
        {"raw name not first", "X-A: 1\r\nuser-agent: P", false, "1\r\nuser-agent: P"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WebRequestParams params = paramsFor(kUrl);
        params.extraHeaders = c.extraHeaders;
        params.normalizeHeaders = c.normalizeHeaders;
        const RequestPlan plan = makeRequestPlan(params);
        EXPECT_EQ(plan.agent, c.agent);
        // The agent line also stays in the header block, spelled the way normalization left it.
        if (!c.extraHeaders.empty()) {
            EXPECT_NE(plan.headers.find(c.normalizeHeaders ? "User-Agent:" : "user-agent:"),
                      std::string::npos);
        }
    }
}

// An empty proxy gives open type 1 and no proxy text, whatever useSocks says. Otherwise the type
// is 3, and the text is prefixed with "SOCKS=" when useSocks is set, with "http=" for an http URL,
// and with nothing for https.
TEST(RequestPlan, Proxy) {
    struct {
        std::string url;
        std::string proxy;
        bool useSocks;
        std::uint32_t openType;
        std::string proxyText;
    } cases[] = {
        {"http://h/", "", false, 1, ""},
        {"http://h/", "", true, 1, ""},
        {"http://h/", "10.0.0.1:8080", false, 3, "http=10.0.0.1:8080"},
        {"https://h/", "10.0.0.1:8080", false, 3, "10.0.0.1:8080"},
        {"http://h/", "10.0.0.1:8080", true, 3, "SOCKS=10.0.0.1:8080"},
        {"https://h/", "10.0.0.1:8080", true, 3, "SOCKS=10.0.0.1:8080"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url + " " + c.proxy + (c.useSocks ? " socks" : ""));
        WebRequestParams params = paramsFor(c.url);
        params.proxy = c.proxy;
        params.useSocks = c.useSocks;
        const RequestPlan plan = makeRequestPlan(params);
        EXPECT_EQ(plan.openType, c.openType);
        EXPECT_EQ(plan.proxyText, c.proxyText);
    }
}

// The host comes out lowercased, while the path keeps its case and query. A non-empty bodyBytes
// wins over bodyText and keeps its NULs, and the default chunk size is 1048576 bytes.
TEST(RequestPlan, TargetAndBody) {
    WebRequestParams params = paramsFor("http://Node.Example:8081/plug/Node/Node_Log.asp?jd=15");
    params.method = 3;
    params.bodyText = std::string("ab\0cd", 5);
    RequestPlan plan = makeRequestPlan(params);
    EXPECT_EQ(plan.host, "node.example");
    EXPECT_EQ(plan.port, 8081);
    EXPECT_EQ(plan.path, "/plug/Node/Node_Log.asp?jd=15");
    EXPECT_EQ(plan.body, "ab") << "a text ends at its first NUL";
    EXPECT_EQ(plan.chunkSize, 1048576u);

    params.bodyBytes = std::string("\0x\0", 3);
    EXPECT_EQ(makeRequestPlan(params).body, std::string("\0x\0", 3));
}

}  // namespace
}  // namespace dial
