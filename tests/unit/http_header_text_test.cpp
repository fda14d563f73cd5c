/*
 * Checks the text helpers behind HTTP header and cookie handling, mostly as tables of named cases
 * run under SCOPED_TRACE so that a failure names its case. Many cases put a byte of 0x80 or more
 * before an ASCII-looking byte, pinning down that each scan steps over a double-byte character as
 * one unit.
 */
#include <gtest/gtest.h>

#include "http/header_text.h"

namespace dial {
namespace {

// Names are split into words at dashes, and only a word that opens with a lowercase ASCII letter
// gets a capital, so "1-+a" stays as it is. Lines without a real colon are dropped, the remaining
// lines are rejoined with CRLF, and the block's trailing CRLFs are not kept.
TEST(NormalizeHeaderNames, RewritesFirstLettersOnly) {
    struct {
        const char* name;
        std::string headers;
        std::string expected;
    } cases[] = {
        {"block", "content-type: text/html\r\nx-requested-with:1\r\n\r\n",
         "Content-Type: text/html\r\nX-Requested-With:1"},
        {"rest of word kept", "content-TYPE: a", "Content-TYPE: a"},
        {"double dash", "a--b: 1", "A--B: 1"},
        {"leading dash", "-x: 1", "-X: 1"},
        {"trailing dash", "x-: 1", "X-: 1"},
        {"value untouched", "accept: text/html-x, b-c:d", "Accept: text/html-x, b-c:d"},
        {"starts with colon", ":authority: x", ":authority: x"},
        {"line without colon dropped", "junk\r\nhost: a", "Host: a"},
        {"only junk", "junk\r\n\r\n", ""},
        {"empty", "", ""},
        {"digit and sign untouched", "1-+a: v", "1-+a: v"},
        // A byte of 0x80 or more starts a double-byte character: its trail
        // byte is never a colon or a dash, nor a letter to capitalise.
        {"trail byte colon", "\x81:ab: v", "\x81:ab: v"},
        {"trail byte colon only", "\x81:ab", ""},
        {"trail byte dash", "\x81-x: v", "\x81-x: v"},
        {"gbk word", "\xD5\xFD-x: v", "\xD5\xFD-X: v"},  // 正
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(normalizeHeaderNames(c.headers), c.expected);
    }
}

// Only a leading lowercase ASCII letter is raised; a leading digit or 0xB0 byte leaves the word
// alone even when a letter follows it.
TEST(CapitalizeWord, FirstAsciiLetterOnly) {
    EXPECT_EQ(capitalizeWord("abc"), "Abc");
    EXPECT_EQ(capitalizeWord("aBC"), "ABC");
    EXPECT_EQ(capitalizeWord("Zz"), "Zz");
    EXPECT_EQ(capitalizeWord(""), "");
    EXPECT_EQ(capitalizeWord("1a"), "1a");
    EXPECT_EQ(capitalizeWord("\xB0" "a"), "\xB0" "a");
}

// textBetween finds the left marker, then the first right marker after it, and returns the text
// between them. A missing marker or two adjacent markers give an empty string, and the
// quote-marker cases show the double-byte marker text matching a double quote.
TEST(TextBetween, Markers) {
    struct {
        const char* name;
        std::string text, left, right;
        // Where the left-marker search begins, counted from 1: in "[1][2]" a start of 2 skips the
        // first "[" and yields "2", while 0 acts like 1.
        long start;
        // Case::ignore folds ASCII case in both markers, but a capital that is a trail byte never
        // matches.
        Case letters;
        std::string expected;
    } cases[] = {
        {"quote marker", "<a name=\"v1\" x=\"v2\">", "name=#\xD2\xFD\xBA\xC5",  // #引号
         "#\xD2\xFD\xBA\xC5", 1, Case::exact, "v1"},
        {"quote marker twice", "k=\"\"v\"\"", "#\xD2\xFD\xBA\xC5#\xD2\xFD\xBA\xC5",
         "#\xD2\xFD\xBA\xC5", 1, Case::exact, "v"},
        {"left missing", "abc", "x", "c", 1, Case::exact, ""},
        {"right missing after left", "c-a-b", "a", "c", 1, Case::exact, ""},
        {"adjacent markers", "a[]b", "[", "]", 1, Case::exact, ""},
        {"first right after left", "[1][2]", "[", "]", 1, Case::exact, "1"},
        {"start skips first", "[1][2]", "[", "]", 2, Case::exact, "2"},
        {"start 0 is first byte", "[1][2]", "[", "]", 0, Case::exact, "1"},
        {"case sensitive by default", "Host: a\r\n", "host:", "\r\n", 1, Case::exact, ""},
        {"ignore case", "HOST: a\r\nx", "host:", "\r\n", 1, Case::ignore, " a"},
        {"ignore case right marker", "<B>x</B>", "<b>", "</b>", 1, Case::ignore, "x"},
        {"empty text", "", "a", "b", 1, Case::exact, ""},
        // Quotes that are trail bytes do not count as markers.
        {"trail byte quote", "\xB0\"ab\"cd\"", "\"", "\"", 1, Case::exact, "cd"},
        {"trail byte capital", "\xB0" "Ax=1;ax=2;", "ax=", ";", 1, Case::ignore, "2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(textBetween(c.text, c.left, c.right, c.start, c.letters), c.expected);
    }
}

// The value is the text after the first real colon, trimmed at both ends. Inner CRLFs stay, so
// only a single line gives a single value.
TEST(HeaderValueAfterColon, TrimmedRest) {
    EXPECT_EQ(headerValueAfterColon("Host:  a.b  "), "a.b");
    EXPECT_EQ(headerValueAfterColon("Host:\xA1\xA1" "a\xA1\xA1"), "a");  // full-width blanks
    EXPECT_EQ(headerValueAfterColon("no colon"), "");
    EXPECT_EQ(headerValueAfterColon("a: 1\r\nb: 2"), "1\r\nb: 2");
    EXPECT_EQ(headerValueAfterColon("a:"), "");
    EXPECT_EQ(headerValueAfterColon("\x81:x: v"), "v");
}

// Only lines that start with "Set-Cookie:" in any case count. Each gives its trimmed text up to
// the first real semicolon, empty results are skipped, and the rest are joined with "; ".
TEST(ExtractSetCookies, NameValuePairsOfSetCookieLines) {
    struct {
        const char* name;
        TextArray lines;
        std::string expected;
    } cases[] = {
        // A cookie without attributes is kept (the line has no ";").
        {"mixed case lines",
         {"HTTP/1.1 200 OK", "Set-Cookie: a=1; path=/", "set-cookie: b=2", "SET-COOKIE:c=3;"},
         "a=1; b=2; c=3"},
        {"not at line start", {"X-Set-Cookie: a=1;", " Set-Cookie: b=2;"}, ""},
        {"trimmed", {"Set-Cookie:   a=1   ; x"}, "a=1"},
        {"empty cookie line", {"Set-Cookie:", "Set-Cookie:  ", "Set-Cookie: a=1"}, "a=1"},
        {"no lines", {}, ""},
        {"trail byte semicolon", {"Set-Cookie: n=\x81;; path=/"}, "n=\x81;"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(extractSetCookies(c.lines), c.expected);
    }
}

// New items come first with exact repeats dropped, then the first item of each old name that no
// new item uses; items whose value is "deleted" leave the merged text. In "old repeats around a
// new name", both old a items give way to a=3, and only b=1 of the two b items stays.
TEST(MergeCookies, NewFirstThenUnmentionedOld) {
    struct {
        const char* name;
        std::string oldCookies, newCookies;
        std::string merged, newAfter;
    } cases[] = {
        {"replace and add", "a=1; b=2", "b=3; c=4", "b=3; c=4; a=1", "b=3; c=4"},
        {"deleted", "a=1; b=2", "a=deleted", "b=2", "a=deleted"},
        {"old ends in semicolon", " a=1;", "b=2", "b=2; a=1", "b=2"},
        {"new ends in semicolon", "a=1", "b=2;", "b=2; a=1", "b=2; "},
        {"values differ", "x=0", "x=1; x=2", "x=1; x=2", "x=1; x=2"},
        {"exact repeat", "", "x=1; x=1", "x=1", "x=1; x=1"},
        {"old names repeated", "a=1; a=2", "", "a=1", ""},
        {"old repeats around a new name", "a=1; b=1; b=2; a=5", "a=3", "a=3; b=1", "a=3"},
        {"both empty", "", "", "", ""},
        {"item without value", "flag; a=1", "a=2", "a=2; flag", "a=2"},
        {"name trimmed", "a =1", "a=2", "a=2", "a=2"},
        {"deleted only", "", "a=deleted; b=deleted", "", "a=deleted; b=deleted"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // mergeCookies rewrites both texts in place, so each case works on copies and checks the
        // old and new texts afterwards.
        std::string oldCookies = c.oldCookies;
        std::string newCookies = c.newCookies;
        EXPECT_EQ(mergeCookies(oldCookies, newCookies), c.merged);
        EXPECT_EQ(oldCookies, c.merged);
        EXPECT_EQ(newCookies, c.newAfter);
    }
}

// indexOfText matches whole items, counts from 1 and returns the first match or -1, so "a" is not
// found among "a=1". hasCookieNamed compares trimmed names case-sensitively.
TEST(CookieItems, NamesAndLookups) {
    EXPECT_EQ(cookieName(" sid = 1"), "sid");
    EXPECT_EQ(cookieName("flag "), "flag");
    EXPECT_EQ(cookieName("a=b=c"), "a");
    EXPECT_EQ(cookieName(""), "");

    const TextArray items = {"a=1", " b =2", "c"};
    EXPECT_TRUE(hasCookieNamed(items, "b"));
    EXPECT_TRUE(hasCookieNamed(items, "c"));
    EXPECT_FALSE(hasCookieNamed(items, "A"));
    EXPECT_FALSE(hasCookieNamed({}, ""));

    EXPECT_EQ(indexOfText(items, "c"), 3);
    EXPECT_EQ(indexOfText({"x", "x"}, "x"), 1);
    EXPECT_EQ(indexOfText(items, "a"), -1);
    EXPECT_EQ(indexOfText({}, ""), -1);
}

// Items are compared exactly, and empty items count too: "a,,a," keeps "a,". An empty separator
// returns the text unchanged.
TEST(RemoveDuplicateItems, KeepsFirstOfEach) {
    EXPECT_EQ(removeDuplicateItems("a; b; a; c; b", "; "), "a; b; c");
    EXPECT_EQ(removeDuplicateItems("a,,a,", ","), "a,");
    EXPECT_EQ(removeDuplicateItems("A,a", ","), "A,a");
    EXPECT_EQ(removeDuplicateItems("", "; "), "");
    EXPECT_EQ(removeDuplicateItems("a;a", ""), "a;a");
}

TEST(ReplaceAllText, LeftToRightWithoutRescanning) {
    EXPECT_EQ(replaceAllText("hthttp://tp://x", "http://", ""), "http://x");
    EXPECT_EQ(replaceAllText("aaa", "a", "aa"), "aaaaaa");
    EXPECT_EQ(replaceAllText("abc", "", "x"), "abc");
    EXPECT_EQ(replaceAllText("\x81" "ab", "a", "x"), "\x81" "ab");
}

}  // namespace
}  // namespace dial
