/*
 * Checks authorize and sameToken from api_access.h against a table of routes, configured tokens
 * and Authorization header values. Each row gives a route, the token set, the header text, the
 * expected verdict and whether the caller may see addresses. The loop runs authorize on each row
 * and compares both fields, tagging any failure with the row's name. A second test checks that
 * sameToken accepts only an exact, equal-length match.
 */
#include "api_access.h"

#include <gtest/gtest.h>

#include <string>

using dialpool::Access;
using dialpool::authorize;
using dialpool::Route;
using dialpool::Tokens;
using dialpool::Verdict;

namespace {

// The three Tokens slots are, in order, the admin, ban and read tokens, as the case comments below
// use them; std::nullopt leaves a slot unconfigured.
const Tokens kAll{std::string("admin1"), std::string("crawl1"), std::string("read1")};
const Tokens kAdminOnly{std::string("admin1"), std::nullopt, std::nullopt};
const Tokens kBanOnly{std::nullopt, std::string("crawl1"), std::nullopt};
const Tokens kNone{};

struct Case {
    const char* name;
    // A reference is enough here because every row points at one of the namespace-scope Tokens
    // constants above, which outlive the test.
    const Tokens& tokens;
    Route route;
    const char* header;
    Verdict verdict;
    // Expected true whenever the header carries the admin or the read token, even when the verdict
    // is not allowed: the read token on /redial is wrongToken yet still true. The ban token is
    // never expected to give true.
    bool addresses;
};

// The verdicts differ by whether the token sent is known. A recognised ban token on /redial is
// forbidden rather than wrongToken. When no token that could pass is configured, the verdict is
// noToken, unless the ban token was sent, which stays forbidden.
TEST(ApiAccess, TokenRules) {
    const Case cases[] = {
        // POST /redial: the admin token only.
        {"redial, admin", kAll, Route::redial, "Bearer admin1", Verdict::allowed, true},
        {"redial, ban token", kAll, Route::redial, "Bearer crawl1", Verdict::forbidden, false},
        {"redial, read token", kAll, Route::redial, "Bearer read1", Verdict::wrongToken, true},
        {"redial, none sent", kAll, Route::redial, "", Verdict::wrongToken, false},
        {"redial, wrong", kAll, Route::redial, "Bearer admin2", Verdict::wrongToken, false},
        {"redial, a prefix of the token", kAll, Route::redial, "Bearer admin", Verdict::wrongToken, false},
        {"redial, the token and more", kAll, Route::redial, "Bearer admin1x", Verdict::wrongToken, false},
        {"redial, no token configured", kNone, Route::redial, "Bearer admin1", Verdict::noToken, false},
        {"redial, only a ban token configured", kBanOnly, Route::redial, "Bearer crawl1", Verdict::forbidden, false},
        {"redial, only a ban token configured, none sent", kBanOnly, Route::redial, "", Verdict::noToken, false},
        // POST /ban: admin or ban token.
        {"ban, admin", kAll, Route::ban, "Bearer admin1", Verdict::allowed, true},
        {"ban, ban token", kAll, Route::ban, "Bearer crawl1", Verdict::allowed, false},
        {"ban, read token", kAll, Route::ban, "Bearer read1", Verdict::wrongToken, true},
        {"ban, none sent", kAll, Route::ban, "", Verdict::wrongToken, false},
        {"ban, ban token alone configured", kBanOnly, Route::ban, "Bearer crawl1", Verdict::allowed, false},
        {"ban, admin alone configured, ban token sent", kAdminOnly, Route::ban, "Bearer crawl1",
         Verdict::wrongToken, false},
        {"ban, nothing configured", kNone, Route::ban, "", Verdict::noToken, false},
        // Guarded reads once read_token is set.
        {"hosts, read token", kAll, Route::hosts, "Bearer read1", Verdict::allowed, true},
        {"hosts, admin", kAll, Route::hosts, "Bearer admin1", Verdict::allowed, true},
        {"hosts, ban token", kAll, Route::hosts, "Bearer crawl1", Verdict::wrongToken, false},
        {"hosts, none sent", kAll, Route::hosts, "", Verdict::wrongToken, false},
        {"all, none sent", kAll, Route::all, "", Verdict::wrongToken, false},
        {"names, read token", kAll, Route::names, "Bearer read1", Verdict::allowed, true},
        {"events, none sent", kAll, Route::events, "", Verdict::wrongToken, false},
        // ... and open without it; addresses only for admin.
        {"hosts, no read token configured", kAdminOnly, Route::hosts, "", Verdict::allowed, false},
        {"hosts, no read token configured, admin", kAdminOnly, Route::hosts, "Bearer admin1", Verdict::allowed, true},
        {"hosts, nothing configured", kNone, Route::hosts, "Bearer x", Verdict::allowed, false},
        {"all, no read token configured", kAdminOnly, Route::all, "", Verdict::allowed, false},
        // Always open, whatever is sent.
        {"random", kAll, Route::random, "", Verdict::allowed, false},
        {"random, wrong token", kAll, Route::random, "Bearer nope", Verdict::allowed, false},
        {"proxies", kAll, Route::proxies, "", Verdict::allowed, false},
        {"count", kAll, Route::count, "", Verdict::allowed, false},
        {"metrics", kAll, Route::metrics, "", Verdict::allowed, false},
        {"page", kAll, Route::page, "", Verdict::allowed, false},
        {"unknown", kAll, Route::unknown, "", Verdict::allowed, false},
        // The header's form.
        {"scheme in lower case", kAll, Route::redial, "bearer admin1", Verdict::allowed, true},
        {"several spaces", kAll, Route::redial, "Bearer   admin1", Verdict::allowed, true},
        {"no space", kAll, Route::redial, "Beareradmin1", Verdict::wrongToken, false},
        {"basic scheme", kAll, Route::redial, "Basic YWRtaW4x", Verdict::wrongToken, false},
        {"bare token", kAll, Route::redial, "admin1", Verdict::wrongToken, false},
        {"scheme alone", kAll, Route::redial, "Bearer ", Verdict::wrongToken, false},
    };
    // SCOPED_TRACE adds the row's name to any failure inside this iteration, since otherwise the
    // failures of a loop cannot be told apart.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Access access = authorize(c.route, c.header, c.tokens);
        EXPECT_EQ(access.verdict, c.verdict);
        EXPECT_EQ(access.addresses, c.addresses);
    }
}

// sameToken must compare the entire value, so a prefix, an extension or an embedded NUL byte never
// matches.
TEST(ApiAccess, SameTokenComparesWholeValues) {
    EXPECT_TRUE(dialpool::sameToken("abc", "abc"));
    EXPECT_FALSE(dialpool::sameToken("abd", "abc"));
    EXPECT_FALSE(dialpool::sameToken("ab", "abc"));
    EXPECT_FALSE(dialpool::sameToken("abcd", "abc"));
    // The length-4 std::string keeps the trailing NUL, so it differs from "abc" only in that byte;
    // a comparison that stops at NUL would wrongly accept it.
    EXPECT_FALSE(dialpool::sameToken(std::string("abc\0", 4), "abc"));
    // An empty value must not match a configured token.
    EXPECT_FALSE(dialpool::sameToken("", "abc"));
}

}  // namespace
