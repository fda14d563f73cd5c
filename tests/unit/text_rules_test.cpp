/*
 * Tests the text rules that treat a string as GBK, where a byte from 0x81 to 0xFE starts a
 * two-byte character and a lead byte at the very end stands alone. findText, splitText,
 * trimSpaces, the ASCII case changes and textToInteger must only act on whole characters, counted
 * from the start of the text, so a trail byte that equals an ASCII byte is never matched, folded,
 * trimmed or read. findText uses 1-based positions and returns -1 when nothing is found. The
 * repetitive-input tests bound the search cost on large inputs.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "support/gbk.h"
#include "text/text.h"

namespace dial {
namespace {

// Double-byte characters whose trail byte looks like ASCII.
const std::string kBackslashTrail = "\x81\x5C";  // 乗
const std::string kLetterTrail = "\x81\x41";     // 丄
const std::string kAtTrail = "\x81\x40";         // 丂
const std::string kBarTrail = "\x81\x7C";        // 亅
const std::string kAh = "\xB0\xA1";              // 啊

// Character boundaries are found by walking from the first byte, not from `start`, so a start that
// lands on a trail byte moves on to the next boundary. In "start after a run", bytes 2 to 5 are
// two characters and byte 3 looks like a backslash, so the match is at byte 6.
TEST(FindText, StepsOverDoubleByteCharacters) {
    const struct {
        const char* name;
        std::string text;
        std::string needle;
        long start;
        long expected;
    } cases[] = {
        {"plain", "abcabc", "ca", 1, 3},
        {"start 0 is the first byte", "abc", "a", 0, 1},
        {"start skips earlier match", "abcabc", "abc", 2, 4},
        {"negative start", "abc", "a", -5, 1},
        {"not found", "abc", "x", 1, -1},
        {"needle longer than text", "ab", "abc", 1, -1},
        {"start past the end", "abc", "c", 5, -1},
        {"overlapping prefix", "aaab", "aab", 1, 2},
        {"backslash trail is no match", "a" + kBackslashTrail + "b", "\\", 1, -1},
        {"backslash after backslash trail", kBackslashTrail + "\\", "\\", 1, 3},
        {"letter trail is no match", kLetterTrail + "A", "A", 1, 3},
        {"at-sign trail", kAtTrail + "x@", "@", 1, 4},
        {"bar trail", "x" + kBarTrail + "|", "|", 1, 4},
        {"colon after a character", gbk("地址") + ":80", ":", 1, 5},
        {"start on a trail byte", kBackslashTrail + "\\", "\\", 2, 3},
        {"start on a trail byte, nothing later", kBackslashTrail, "\\", 2, -1},
        {"start after a run of characters", "x" + kBackslashTrail + kBackslashTrail + "\\", "\\", 3, 6},
        {"start inside a run, pairs across characters", kAh + kAh + kAh, "\xA1\xB0", 3, -1},
        {"pair across two characters", kAh + kAh, "\xA1\xB0", 1, -1},
        {"full-width comma", gbk("IP：1.2.3.4，地区："), gbk("，"), 1, 12},
        {"lone lead byte at the end", "ab\xB0", "\xB0", 1, 3},
        {"empty needle", "abc", "", 1, 1},
        {"empty needle on a trail byte", kAh + "x", "", 2, 3},
        {"empty needle at the end", "abc", "", 4, 4},
        {"empty needle past the end", "abc", "", 5, -1},
        {"empty text", "", "a", 1, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(findText(c.text, c.needle, c.start), c.expected);
    }
}

// Only A–Z and a–z compare equal across case; a trail byte keeps its value, so in "letter trail
// byte is not folded" the needle's "a" cannot meet the trail byte 0x41.
TEST(FindText, IgnoreCaseFoldsAsciiLettersOnly) {
    const struct {
        const char* name;
        std::string text;
        std::string needle;
        long expected;
    } cases[] = {
        {"upper text", "xUSER-AGENT:", "user-agent:", 2},
        {"upper needle", "set-cookie", "SET-COOKIE", 1},
        {"digits and signs unchanged", "A1-B2", "a1-b2", 1},
        {"full-width letters are not folded", gbk("Ａ"), gbk("ａ"), -1},
        {"letter trail byte is not folded", kLetterTrail, "\x81" "a", -1},
        {"letter after a letter trail", kLetterTrail + "a", "A", 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(findText(c.text, c.needle, 1, Case::ignore), c.expected);
    }
    // With no extra arguments the search starts at 1 and is case-sensitive.
    EXPECT_EQ(findText("ABC", "b"), -1) << "case-sensitive by default";
    // Start 3 is the second character's lead, and the search finds the "a" at byte 5 after both
    // characters.
    EXPECT_EQ(findText(kLetterTrail + kLetterTrail + "a", "A", 3, Case::ignore), 5)
        << "a start inside a run of characters";
}

// Case changes touch single-byte letters only; a lead byte takes the next byte as its trail even
// when that byte is a letter, so in "\x81" "a" "a" only the third byte changes, and a lead byte
// alone at the end stays as it is.
TEST(CaseChange, TouchesSingleByteLettersOnly) {
    EXPECT_EQ(toLowerAscii("AbC-Z@[" + kAh), "abc-z@[" + kAh);
    EXPECT_EQ(toUpperAscii("aBc-z`{" + kAh), "ABC-Z`{" + kAh);
    EXPECT_EQ(toLowerAscii(kLetterTrail + "A"), kLetterTrail + "a");
    EXPECT_EQ(toUpperAscii("\x81" "a" "a"), "\x81" "a" "A");
    EXPECT_EQ(toLowerAscii(gbk("ＡＢ")), gbk("ＡＢ"));
    EXPECT_EQ(toUpperAscii("x\xB0"), "X\xB0");
    EXPECT_EQ(toLowerAscii(""), "");
}

// A separator at the very end adds no empty piece, but each earlier one does, so "," gives {""}
// and ",," gives {"", ""}. An empty text gives no pieces, and an empty separator returns the text
// whole. maxPieces drops the pieces past the cap rather than merging them, and 0 gives none.
TEST(SplitText, PiecesAndSeparators) {
    const struct {
        const char* name;
        std::string text;
        std::string separator;
        std::optional<std::size_t> maxPieces;
        TextArray expected;
    } cases[] = {
        {"plain", "a,b,c", ",", std::nullopt, {"a", "b", "c"}},
        {"leading separator", ",a", ",", std::nullopt, {"", "a"}},
        {"adjacent separators", "a,,b", ",", std::nullopt, {"a", "", "b"}},
        {"trailing separator", "a,b,", ",", std::nullopt, {"a", "b"}},
        {"only a separator", ",", ",", std::nullopt, {""}},
        {"only separators", ",,", ",", std::nullopt, {"", ""}},
        {"no separator", "abc", ",", std::nullopt, {"abc"}},
        {"empty text", "", ",", std::nullopt, {}},
        {"empty separator", "a,b", "", std::nullopt, {"a,b"}},
        {"empty text and separator", "", "", std::nullopt, {}},
        {"line breaks", "H1\r\nH2\r\n\r\nH3", "\r\n", std::nullopt, {"H1", "H2", "", "H3"}},
        {"overlapping separator", "aaa", "aa", std::nullopt, {"", "a"}},
        {"at most two", "a,b,c", ",", 2, {"a", "b"}},
        {"at most one, leading separator", ",a", ",", 1, {""}},
        {"maximum above the count", "a,b,c", ",", 5, {"a", "b", "c"}},
        {"maximum zero", "a,b", ",", 0, {}},
        {"backslash trail is no separator", kBackslashTrail + "x\\y", "\\", std::nullopt,
         {kBackslashTrail + "x", "y"}},
        {"at-sign trail is no separator", "u" + kAtTrail + "@h", "@", std::nullopt,
         {"u" + kAtTrail, "h"}},
        {"separator across two characters", kAh + kAh, "\xA1\xB0", std::nullopt, {kAh + kAh}},
        {"GBK separator", gbk("xIP：1.2.3.4，地区：中国，"), gbk("IP："), std::nullopt,
         {"x", gbk("1.2.3.4，地区：中国，")}},
        {"full-width comma", gbk("12，1.2.3.4，中国，"), gbk("，"), std::nullopt,
         {"12", "1.2.3.4", gbk("中国")}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(splitText(c.text, c.separator, c.maxPieces), c.expected);
    }
}

// A naive search would take hours on these; both must stay linear.
TEST(SplitText, RepetitiveInputStaysLinear) {
    // 4 MiB of "a" against 64 KiB of "a" then "b": a byte-by-byte restart at each of about 4
    // million positions would compare up to 64 K bytes each time.
    const std::string text(4u << 20, 'a');
    const std::string needle = std::string(64u << 10, 'a') + "b";
    EXPECT_EQ(findText(text, needle), -1);
    EXPECT_EQ(findText(text, needle, 1, Case::ignore), -1);
    EXPECT_EQ(splitText(text, needle), TextArray{text});

    // Every other byte position is a trail byte here.
    const std::string fullWidth(4u << 20, '\xA1');
    // With every byte 0xA1, the characters are the byte pairs starting at odd positions, and no
    // 0x41 byte exists, so the search must fail without comparing from each start again.
    const std::string oddNeedle = std::string(64u << 10, '\xA1') + "\xA1\xA1\x41";
    EXPECT_EQ(findText(fullWidth, oddNeedle), -1);
}

// 2^20 repetitions of two characters plus a comma; the final comma adds no empty piece, so there
// are exactly 2^20 pieces.
TEST(SplitText, LargeTextWithManyPieces) {
    std::string text;
    const std::string line = gbk("正常，");
    // Each repetition is line.size() bytes, so this reserves the whole text once before the loop.
    text.reserve(line.size() << 20);
    for (int i = 0; i < (1 << 20); ++i) text += line;
    const TextArray pieces = splitText(text, gbk("，"));
    ASSERT_EQ(pieces.size(), 1u << 20);
    EXPECT_EQ(pieces.front(), gbk("正常"));
    EXPECT_EQ(pieces.back(), gbk("正常"));
}

// Only the ASCII space and the full-width space pair count as blanks, and a pair counts only when
// it forms a whole character. In "space trail after a run, then spaces", 0x81 takes the first
// space as its trail, so one space stays.
TEST(TrimSpaces, HalfAndFullWidthSpacesAtBothEnds) {
    const std::string fullSpace = "\xA1\xA1";  // 　
    const struct {
        const char* name;
        std::string text;
        std::string expected;
    } cases[] = {
        {"half-width", "  a b  ", "a b"},
        {"full-width", fullSpace + "a" + fullSpace, "a"},
        {"mixed", " " + fullSpace + " " + gbk("正 常") + fullSpace + " ", gbk("正 常")},
        {"tabs, CR and LF stay", "\ta\r\n", "\ta\r\n"},
        {"spaces outside tabs go", " \tkey: v\r\n ", "\tkey: v\r\n"},
        {"only spaces", " " + fullSpace + " ", ""},
        {"empty", "", ""},
        {"full-width comma stays", gbk("，a，"), gbk("，a，")},
        {"A1 A1 as trail and lead is no space", kAh + "\xA1", kAh + "\xA1"},
        {"real space after a character", kAh + fullSpace, kAh},
        {"lone A1 after a space", kAh + fullSpace + "\xA1", kAh + fullSpace + "\xA1"},
        {"lone A1 at the start", fullSpace + "\xA1", "\xA1"},
        {"space as a trail byte stays", "a\x81 ", "a\x81 "},
        {"lone lead byte at the end", " x\xB0", "x\xB0"},
        {"A1 A1 split by a lead before it", "a\xB0" + fullSpace, "a\xB0" + fullSpace},
        {"space trail after a run, then spaces", kAh + kAh + "\x81  " + fullSpace,
         kAh + kAh + "\x81 "},
        {"full-width spaces after a run", "a" + kAh + fullSpace + " " + fullSpace, "a" + kAh},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(trimSpaces(c.text), c.expected);
    }
}

// Full-width digits, signs and spaces are first changed to ASCII, then the leading number is read
// with optional blanks and sign. Reading stops at the first non-digit, and out-of-range values
// stay at the int64 limits. "\x81" "12" gives 0 because 0x81 takes '1' as its trail, so no digit
// is left at the start.
TEST(TextToInteger, FoldsFullWidthThenReadsLeadingNumber) {
    constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
    constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
    const struct {
        const char* name;
        std::string text;
        std::int64_t expected;
    } cases[] = {
        {"plain", "19730", 19730},
        {"leading blanks", " \t 42", 42},
        {"minus", "-7", -7},
        {"plus", "+8", 8},
        {"trailing text", "12abc", 12},
        {"stops at a space", "12 34", 12},
        {"no digits", "abc", 0},
        {"empty", "", 0},
        {"sign alone", "-", 0},
        {"blank after sign", "- 5", 0},
        {"hex is not read", "0x1A", 0},
        {"leading zeros", "007", 7},
        {"full-width digits", gbk("１９７３０"), 19730},
        {"full-width minus", gbk("－５"), -5},
        {"full-width plus", gbk("＋５"), 5},
        {"full-width space", gbk("　８０"), 80},
        {"mixed widths", gbk("8０8"), 808},
        {"full-width letter ends digits", gbk("１２ａ"), 12},
        {"other GBK character", gbk("端口80"), 0},
        {"lead byte takes the next byte", "\x81" "12", 0},
        {"largest", "9223372036854775807", kMax},
        {"smallest", "-9223372036854775808", kMin},
        {"too large", "9223372036854775808", kMax},
        {"far too large", "99999999999999999999999", kMax},
        {"far too small", "-99999999999999999999999", kMin},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(textToInteger(c.text), c.expected);
    }
}

// The `s` literals keep the bytes after the NUL, so the cut at the NUL is what the results check.
TEST(UpToNul, CutsAtTheFirstNul) {
    using namespace std::string_literals;
    EXPECT_EQ(upToNul("abc\0def"s), "abc");
    EXPECT_EQ(upToNul("\0abc"s), "");
    EXPECT_EQ(upToNul("abc"), "abc");
    EXPECT_EQ(upToNul(""), "");
}

}  // namespace
}  // namespace dial
