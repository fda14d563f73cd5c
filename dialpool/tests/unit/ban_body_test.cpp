/*
 * Checks parseBanBody, which turns a ban request's JSON body into a normalised IPv4 address and
 * port, or nothing. The table sets accepted forms against rejected ones. A proxy URL with a scheme
 * and at most a trailing slash is reduced to address:port, and leading zeros in the port are
 * dropped. JSON escapes are decoded before the address is checked.
 */
#include "ban_body.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

struct Case {
    const char* name;
    std::string body;
    // The expected result: the proxy as "a.b.c.d:port", or std::nullopt when the body must be
    // rejected.
    std::optional<std::string> proxy;
};

// The rejected rows cover malformed JSON, the wrong JSON types, and ports outside 1..65535 or
// longer than five digits. They also cover host names, octets above 255, NUL bytes (raw or
// escaped), paths, credentials and text after the JSON object.
TEST(BanBody, ProxyOrNothing) {
    const Case cases[] = {
        {"plain", R"({"proxy":"1.2.3.4:3128"})", "1.2.3.4:3128"},
        {"spaces and other keys", R"( { "why": "captcha", "proxy" : "10.0.0.1:8080" } )", "10.0.0.1:8080"},
        {"a crawler's proxy URL", R"({"proxy":"http://1.2.3.4:3128"})", "1.2.3.4:3128"},
        {"URL with a slash", R"({"proxy":"http://1.2.3.4:3128/"})", "1.2.3.4:3128"},
        {"another scheme", R"({"proxy":"socks5h://1.2.3.4:1080"})", "1.2.3.4:1080"},
        {"port with leading zeros", R"({"proxy":"1.2.3.4:03128"})", "1.2.3.4:3128"},
        {"escaped in JSON", R"({"proxy":"1.2.3.4\u003a3128"})", "1.2.3.4:3128"},

        {"empty", "", std::nullopt},
        {"not JSON", "proxy=1.2.3.4:3128", std::nullopt},
        {"cut JSON", R"({"proxy": "1.2.)", std::nullopt},
        {"a list", R"(["1.2.3.4:3128"])", std::nullopt},
        {"a string", R"("1.2.3.4:3128")", std::nullopt},
        {"no proxy", "{}", std::nullopt},
        {"proxy a number", R"({"proxy":5})", std::nullopt},
        {"proxy null", R"({"proxy":null})", std::nullopt},
        {"no port", R"({"proxy":"1.2.3.4"})", std::nullopt},
        {"empty port", R"({"proxy":"1.2.3.4:"})", std::nullopt},
        {"port 0", R"({"proxy":"1.2.3.4:0"})", std::nullopt},
        {"port above 65535", R"({"proxy":"1.2.3.4:65536"})", std::nullopt},
        {"port with a sign", R"({"proxy":"1.2.3.4:+80"})", std::nullopt},
        {"six digit port", R"({"proxy":"1.2.3.4:000080"})", std::nullopt},
        {"a host name", R"({"proxy":"proxy.example:3128"})", std::nullopt},
        {"bad octet", R"({"proxy":"1.2.3.256:3128"})", std::nullopt},
        {"NUL inside", std::string(R"({"proxy":"1.2.3.4)") + '\0' + R"(:3128"})", std::nullopt},
        {"escaped NUL", R"({"proxy":"1.2.3.4\u0000:3128"})", std::nullopt},
        {"scheme only", R"({"proxy":"://1.2.3.4:3128"})", std::nullopt},
        {"odd scheme", R"({"proxy":"ht tp://1.2.3.4:3128"})", std::nullopt},
        {"a path", R"({"proxy":"http://1.2.3.4:3128/x"})", std::nullopt},
        {"credentials", R"({"proxy":"http://u:p@1.2.3.4:3128"})", std::nullopt},
        {"trailing garbage", R"({"proxy":"1.2.3.4:3128"} x)", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // std::optional compares equal only when both sides are empty or both hold equal strings,
        // so one check covers both kinds of row.
        EXPECT_EQ(dialpool::parseBanBody(c.body), c.proxy);
    }
}

}  // namespace
