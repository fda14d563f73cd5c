/*
 * Checks the code page conversions against the platform's own results for GBK and UTF-8, in both
 * directions. multiByteToWide returns UTF-16 as little-endian bytes ending in a NUL unit, unless
 * the result is empty, while wideToMultiByte returns bytes with no terminator. Both stop at the
 * first NUL and replace what does not convert. A round-trip sweep covers every double-byte GBK
 * code, then the Utf16Text pair toUtf16/fromUtf16 and the gbk/utf8 test helpers are checked on
 * whole texts.
 */
#include <gtest/gtest.h>

#include <string>

#include "support/gbk.h"
#include "text/codepage.h"

namespace dial {
namespace {

using namespace std::string_literals;

// UTF-16 units as the little-endian bytes the conversions use.
ByteBuffer wideBytes(std::u16string_view units) {
    // Low byte first, so the unit 0x4E2D becomes the bytes 0x2D, 0x4E.
    ByteBuffer bytes;
    for (const char16_t unit : units) {
        bytes.push_back(static_cast<char>(unit & 0xFF));
        bytes.push_back(static_cast<char>(unit >> 8));
    }
    return bytes;
}

// Wide text with its NUL unit, or empty for an empty result.
ByteBuffer wideWithTerminator(std::u16string_view units) {
    // The `s` literal keeps both zero bytes; a plain "\0\0" would convert as an empty C string and
    // add nothing.
    return units.empty() ? ByteBuffer{} : wideBytes(units) + "\0\0"s;
}

// Expected results are what the platform gives; the native build must agree.
TEST(MultiByteToWide, Gbk) {
    // Inputs built with the `s` suffix keep their bytes after a NUL, which is the only way the NUL
    // cases can show where conversion stops.
    const struct {
        const char* name;
        std::string input;
        std::u16string expected;
    } cases[] = {
        {"ascii", "Ab1 ~", u"Ab1 ~"},
        {"chinese", "\xD5\xFD\xB3\xA3", u"正常"},
        {"full-width punctuation", "\xA3\xAC\xA3\xBA\xA1\xA1\xA3\xA8", u"，：　（"},
        {"ascii-looking trail bytes", "\x81\x5C\x81\x40", u"乗丂"},
        {"euro sign", "\x80", u"€"},
        {"byte FF", "\xFF", u"\xF8F5"},
        {"user-defined area", "\xAA\xA1\xFE\xFE", u"\xE000\xE4C5"},
        {"unassigned code", "\xA2\xE3\xFE\x50", u"\xE76C\xE815"},
        {"lone lead byte at the end", "A\xD5", u"A?"},
        {"lead with invalid trail", "\xA1\x7F" "B", u"?B"},
        {"lead with digit trail", "\x81\x30" "5", u"?5"},
        {"embedded NUL", "\xD5\xFD\0\xB3\xA3"s, u"正"},
        {"NUL first", "\0abc"s, u""},
        {"empty", "", u""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The expected text gets the NUL unit, so an empty result must be an empty buffer rather
        // than a lone terminator, as in the "NUL first" case.
        EXPECT_EQ(multiByteToWide(c.input, kCodePageGbk), wideWithTerminator(c.expected));
    }
}

TEST(MultiByteToWide, Utf8) {
    const struct {
        const char* name;
        std::string input;
        std::u16string expected;
    } cases[] = {
        {"ascii", "Ab1", u"Ab1"},
        {"chinese", "正常，地区：", u"正常，地区："},
        {"euro sign", "€", u"€"},
        {"outside the BMP", "\xF0\x9F\x98\x80", u"\U0001F600"},
        {"byte order mark kept", "\xEF\xBB\xBF" "A", u"\xFEFF" "A"},
        {"stray continuation", "A\x80" "B", u"A\xFFFD" "B"},
        {"byte FF", "A\xFF" "B", u"A\xFFFD" "B"},
        {"invalid lead C0", "\xC0\x80", u"\xFFFD\xFFFD"},
        {"lead above F4", "\xF5\x80", u"\xFFFD\xFFFD"},
        {"overlong three bytes", "\xE0\x80\x80", u"\xFFFD\xFFFD"},
        {"encoded surrogate", "\xED\xA0\x80", u"\xFFFD\xFFFD"},
        {"beyond U+10FFFF", "\xF4\x90\x80\x80", u"\xFFFD\xFFFD\xFFFD"},
        {"largest code point", "\xF4\x8F\xBF\xBF", u"\U0010FFFF"},
        {"sequence cut by ascii", "\xE6\xAD" "A正", u"\xFFFD" "A正"},
        {"sequence cut by a new lead", "\xC2\xC2\xA9", u"\xFFFD©"},
        {"truncated at the end", "A\xE6\xAD", u"A\xFFFD"},
        // The platform lets a lead byte with too few bytes left take them all.
        {"truncated lead takes the rest", "\xF0" "AB", u"\xFFFD"},
        {"embedded NUL", "A\0B"s, u"A"},
        {"NUL first", "\0"s, u""},
        {"empty", "", u""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(multiByteToWide(c.input, kCodePageUtf8), wideWithTerminator(c.expected));
    }
}

TEST(MultiByteToWide, UnknownCodePageGivesEmpty) {
    // 54321 is no installed code page, and a conversion that cannot run gives an empty buffer
    // rather than a partial one.
    EXPECT_EQ(multiByteToWide("abc", 54321), ByteBuffer{});
}

// The expected strings have no terminator, and a character outside the BMP becomes one default
// character per surrogate unit.
TEST(WideToMultiByte, Gbk) {
    const struct {
        const char* name;
        std::u16string input;
        std::string expected;
    } cases[] = {
        {"ascii", u"Ab1", "Ab1"},
        {"chinese", u"正常", "\xD5\xFD\xB3\xA3"},
        {"full-width punctuation", u"，：　", "\xA3\xAC\xA3\xBA\xA1\xA1"},
        {"euro sign", u"€", "\x80"},
        {"private use", u"\xE000\xF8F5", "\xAA\xA1\xFF"},
        {"lacking character", u"a©b", "a?b"},
        {"replacement character", u"\xFFFD", "?"},
        {"one default per surrogate", u"\U0001F600", "??"},
        {"lone surrogate", u"\xD800" "A", "?A"},
        {"best-fit form", u"À", "\xA8\xA4"},
        {"embedded NUL unit", u"正\0常"s, "\xD5\xFD"},
        {"NUL unit first", u"\0A"s, ""},
        {"empty", u"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(wideToMultiByte(wideBytes(c.input), kCodePageGbk), c.expected);
    }
}

TEST(WideToMultiByte, Utf8) {
    const struct {
        const char* name;
        std::u16string input;
        std::string expected;
    } cases[] = {
        {"ascii", u"Ab1", "Ab1"},
        {"chinese", u"正常", "正常"},
        {"two-byte form", u"\x80©", "\xC2\x80\xC2\xA9"},
        {"surrogate pair", u"\U0001F600", "\xF0\x9F\x98\x80"},
        {"lone high surrogate", u"\xD800" "A", "\xEF\xBF\xBD" "A"},
        {"swapped surrogates", u"\xDE00\xD83D", "\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"byte order mark", u"\xFEFF", "\xEF\xBB\xBF"},
        {"embedded NUL unit", u"A\0B"s, "A"},
        {"empty", u"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(wideToMultiByte(wideBytes(c.input), kCodePageUtf8), c.expected);
    }
}

// Three bytes hold one whole unit and a stray byte, so only the unit converts; one byte holds no
// unit and gives "".
TEST(WideToMultiByte, OddByteCountIgnoresTheHalfUnit) {
    EXPECT_EQ(wideToMultiByte("A\0B"s, kCodePageGbk), "A");
    EXPECT_EQ(wideToMultiByte("A"s, kCodePageGbk), "");
}

// Every double-byte code the code page maps comes back unchanged.
TEST(CodePageGbk, EveryMappedCodeRoundTrips) {
    // 126 lead bytes times 191 trail bytes make 24066 pairs; every one must convert to exactly one
    // unit plus the terminator, and those that come back as "?" are skipped.
    int mapped = 0;
    for (int lead = 0x81; lead <= 0xFE; ++lead) {
        for (int trail = 0x40; trail <= 0xFE; ++trail) {
            const std::string code{static_cast<char>(lead), static_cast<char>(trail)};
            const ByteBuffer wide = multiByteToWide(code, kCodePageGbk);
            // On failure the pair is printed in hex as four digits, for example "815c", because
            // both bytes are at least 0x40.
            ASSERT_EQ(wide.size(), 4u) << std::hex << lead << trail;
            if (wide == wideWithTerminator(u"?")) continue;
            ++mapped;
            EXPECT_EQ(wideToMultiByte(wide, kCodePageGbk), code) << std::hex << lead << trail;
        }
    }
    // 24066 tried less 23940 mapped means 126 pairs convert to "?".
    EXPECT_EQ(mapped, 23940);
}

// The pair for whole texts: no terminator, up to the first NUL, and what
// does not convert is "?" both ways. A half character at the end is what a
// region cut can leave; the window's round trip makes it "?".
TEST(Utf16Text, GbkBothWays) {
    // toUtf16 and fromUtf16 use GBK when no code page is given; `back` differs from `gbk` only
    // where a unit that did not convert comes back as "?".
    const struct {
        const char* name;
        std::string gbk;
        std::u16string units;
        std::string back;  // fromUtf16 of the units
    } cases[] = {
        {"empty", "", u"", ""},
        {"ascii and chinese", "IP\xA3\xBA" "1.2 \xD5\xFD\xB3\xA3", u"IP：1.2 正常",
         "IP\xA3\xBA" "1.2 \xD5\xFD\xB3\xA3"},
        {"stops at NUL", "ab\0cd"s, u"ab", "ab"},
        {"half character at the end", " \xB9\xE3\xCA", u" 广?", " \xB9\xE3?"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Utf16Text holds units without a terminator, so it is compared unit by unit with the
        // expected string.
        const Utf16Text units = toUtf16(c.gbk);
        EXPECT_EQ(std::u16string(units.begin(), units.end()), c.units);
        EXPECT_EQ(fromUtf16(units), c.back);
    }
    // The NUL unit ends the text, so the "b" after it is dropped.
    const Utf16Text withNul{u'a', 0, u'b'};
    EXPECT_EQ(fromUtf16(withNul), "a");
    EXPECT_EQ(fromUtf16(Utf16Text{static_cast<Utf16Unit>(0xD55C)}), "?") << "a character GBK lacks";
}

TEST(Utf16Text, OtherCodePages) {
    const Utf16Text units = toUtf16("地区：", kCodePageUtf8);
    EXPECT_EQ(std::u16string(units.begin(), units.end()), u"地区：");
    EXPECT_EQ(fromUtf16(units, kCodePageUtf8), "地区：");
    // GBK bytes are read into units and written out as UTF-8, which converts between the two code
    // pages through the unit form.
    EXPECT_EQ(fromUtf16(toUtf16("\xB5\xD8\xC7\xF8"), kCodePageUtf8), "地区");
}

// gbk turns this file's UTF-8 literals into GBK bytes and utf8 does the reverse; the other tests
// build GBK input with it.
TEST(GbkHelper, ConvertsBothWays) {
    EXPECT_EQ(gbk("正常，查询超时1，"),
              "\xD5\xFD\xB3\xA3\xA3\xAC\xB2\xE9\xD1\xAF\xB3\xAC\xCA\xB1" "1\xA3\xAC");
    EXPECT_EQ(utf8("\xB5\xD8\xC7\xF8\xA3\xBA"), "地区：");
    EXPECT_EQ(gbk(""), "");
}

}  // namespace
}  // namespace dial
