/*
 * Checks urlHost, urlPort and urlPath, including the urlHost options that keep the port or cut the
 * host down to its last labels. Cases cover missing schemes, empty or non-numeric ports, and trail
 * bytes that look like "/", ":" or capitals.
 */
#include <gtest/gtest.h>

#include "http/url_parts.h"

namespace dial {
namespace {

// The host runs up to the first real "/" or ":" and is lowercased in ASCII only; "?" does not end
// it. The port is 443 whenever the URL contains "https" in any case, as "https-mirror.lan" shows,
// and 80 otherwise. An empty or non-numeric port gives 0, the digits after the last colon count,
// and full-width digits are read too. The path defaults to "/".
TEST(UrlParts, HostPortPath) {
    struct {
        std::string url;
        std::string host;
        int port;
        std::string path;
    } cases[] = {
        {"http://A.B:8081/X/y?q=1#top", "a.b", 8081, "/X/y?q=1#top"},
        {"HTTP://HOST/x", "host", 80, "/x"},
        {"https://a.b", "a.b", 443, "/"},
        {"HTTPS://a.b/P", "a.b", 443, "/P"},
        {"a.b/x", "a.b", 80, "/x"},
        {"http://a.b:8443", "a.b", 8443, "/"},
        {"http://a.b:/x", "a.b", 0, "/x"},
        {"http://a.b:x1/", "a.b", 0, "/"},
        {"http://a.b?q=1", "a.b?q=1", 80, "/"},
        {"https-mirror.lan/x", "https-mirror.lan", 443, "/x"},
        {"", "", 80, "/"},
        {"http://127.0.0.1:8081/plug/Node/Node_Log.asp?jd=15", "127.0.0.1", 8081,
         "/plug/Node/Node_Log.asp?jd=15"},
        // "http://" is looked for anywhere, so a proxy-style path wins.
        {"ftp://x/http://y/z", "y", 80, "/z"},
        {"http://a.b:1:2/", "a.b", 2, "/"},
        // The host is looked for from the URL's start, so one that also
        // occurs in the scheme finds the scheme's "//".
        {"http://t/x", "t", 80, "//t/x"},
        {"http://a.b:\xA3\xB8\xA3\xB1/", "a.b", 81, "/"},  // full-width 81
        // Trail bytes equal to "/", ":" or a capital belong to their character.
        {"http://\x81/x.cn/p", "\x81/x.cn", 80, "/p"},
        {"http://\x81:8/p", "\x81:8", 80, "/p"},
        {"http://\xB0" "A.CN/X", "\xB0" "A.cn", 80, "/X"},
        {"http://h\x81/", "h\x81/", 80, "/"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(urlHost(c.url), c.host);
        EXPECT_EQ(urlPort(c.url), c.port);
        EXPECT_EQ(urlPath(c.url), c.path);
    }
}

TEST(UrlHost, Options) {
    constexpr auto kAll = HostLabels::all;
    constexpr auto kBase = HostLabels::baseDomainOnly;
    constexpr auto kBare = HostForm::withoutPort;
    constexpr auto kPort = HostForm::withPort;
    struct {
        std::string url;
        HostLabels labels;
        HostForm form;
        std::optional<int> labelDepth;
        std::string host;
    } cases[] = {
        {"http://a.b:8081/", kAll, kPort, std::nullopt, "a.b:8081"},
        {"http://a.b.c.d/", kBase, kBare, std::nullopt, "c.d"},
        {"http://localhost/", kBase, kBare, std::nullopt, "localhost"},
        {"http://a.b.c:81/", kBase, kBare, std::nullopt, "b.c"},
        {"http://a.b.c:81/", kBase, kPort, std::nullopt, "b.c:81"},
        {"http://a.b.c./", kBase, kBare, std::nullopt, "b.c"},
        {"http://.b/", kBase, kBare, std::nullopt, ".b"},
        {"http://www.\xB0.cn/", kBase, kBare, std::nullopt, "www.\xB0.cn"},
        {"http://a.b.c.d/x", kAll, kBare, 1, "b.c.d"},
        {"http://a.b.c.d/x", kBase, kBare, 1, "c.d"},
        {"http://a.b.c.d/x", kBase, kBare, 0, "d"},
        {"http://a.b.c.d/x", kAll, kBare, 0, "c.d"},
        {"http://a.b.c.d/x", kAll, kBare, -3, "c.d"},
        {"http://a.b.c.d/x", kAll, kBare, 2, "a.b.c.d"},
        {"http://a.b.c.d/x", kBase, kBare, 2, "b.c.d"},
        {"http://a.b.c.d/x", kBase, kBare, 9, "a.b.c.d"},
        {"https://A.B.C:81/x", kAll, kBare, 0, "b.c"},
        {"https://A.B.C:81/x", kAll, kPort, 0, "b.c:81"},
        {"a.b.", kBase, kBare, 0, "b."},
        {"a.b.", kAll, kBare, 0, "a.b."},
        {"localhost", kBase, kBare, 0, "localhost"},
        {"", kAll, kBare, 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url + (c.labelDepth ? " depth " + std::to_string(*c.labelDepth) : "") +
                     (c.labels == HostLabels::baseDomainOnly ? " base" : "") +
                     (c.form == HostForm::withPort ? " port" : ""));
        EXPECT_EQ(urlHost(c.url, c.labels, c.form, c.labelDepth), c.host);
    }
}

}  // namespace
}  // namespace dial
