/*
 * Table-driven tests of parseTarget. It splits an HTTP request target into a percent-decoded path
 * and an ordered list of decoded query pairs, or yields no value when an escape is malformed.
 */
#include "http_target.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

using Query = std::vector<std::pair<std::string, std::string>>;

// When ok is false, only the absence of a result is checked, so path and query keep their empty
// defaults.
struct Case {
    const char* name;
    const char* target;
    bool ok;
    std::string path = "";
    Query query = {};
};

// Decoding happens after the split, so %2F becomes a real slash in path, and %2B a literal plus in
// the query. + turns into a space only in the query. Empty parameters between two & are skipped,
// and a name without = gets an empty value. An absolute-form target keeps only its path and query,
// and a missing path reads as /.
TEST(HttpTarget, PathAndQueryDecoded) {
    const Case cases[] = {
        {"path only", "/random", true, "/random"},
        {"one parameter", "/events?since=12.5", true, "/events", {{"since", "12.5"}}},
        {"UTF-8 escaped", "/random?region=%E5%B9%BF%E4%B8%9C", true, "/random", {{"region", "广东"}}},
        {"plus is a space", "/random?region=a+b%2Bc", true, "/random", {{"region", "a b+c"}}},
        {"several, empty ones skipped", "/x?a=1&&b=&c", true, "/x", {{"a", "1"}, {"b", ""}, {"c", ""}}},
        {"fragment dropped", "/x?a=1#top", true, "/x", {{"a", "1"}}},
        {"escaped path", "/redial/sim%2D1", true, "/redial/sim-1"},
        {"escaped slash", "/redial/..%2F..%2Fetc", true, "/redial/../../etc"},
        {"plus kept in the path", "/a+b", true, "/a+b"},
        {"absolute form", "http://127.0.0.1:19731/count?x=1", true, "/count", {{"x", "1"}}},
        {"absolute form, no path", "http://127.0.0.1:19731", true, "/"},
        {"bad escape", "/random?region=%G1", false},
        {"cut escape", "/random?region=%E", false},
        {"cut escape in the path", "/random%", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto target = dialpool::parseTarget(c.target);
        ASSERT_EQ(target.has_value(), c.ok);
        if (!target) continue;
        EXPECT_EQ(target->path, c.path);
        EXPECT_EQ(target->query, c.query);
    }
    // When a name is repeated, param returns its first value. An absent name gives no value.
    auto first = dialpool::parseTarget("/x?a=1&a=2");
    ASSERT_TRUE(first);
    EXPECT_EQ(first->param("a").value_or(""), "1");
    EXPECT_FALSE(first->param("b"));
}

}  // namespace
