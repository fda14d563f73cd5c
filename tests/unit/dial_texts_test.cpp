// Stamps, date-time texts, command lines and the wide-text helpers.
#include <gtest/gtest.h>

#include <string>

#include "dial/clock.h"
#include "dial/console_command.h"
#include "dial/dial_commands.h"
#include "dial/time_texts.h"

namespace dial {
namespace {

using namespace std::string_literals;

// Returns the same LocalTime on every call.
class FixedClock : public Clock {
public:
    explicit FixedClock(LocalTime time) : time_(time) {}
    LocalTime now() override { return time_; }

private:
    LocalTime time_;
};

LocalTime at(int year, int month, int day, int hour, int minute, int second, int ms = 0) {
    return LocalTime{year, month, day, hour, minute, second, ms};
}

// currentUnixStamp counts from 1970-01-01 08:00 local time, writing the seconds followed by the
// milliseconds as three digits: 14:05:09.007 gives 1730441109 and "007". A text shorter than 13
// characters is filled with zeros on the right, so 999999999 s and 123 ms give 9999999991230. A
// longer text stays whole. At 07:59:59.500, half a second before zero, the seconds are -1 and the
// milliseconds 500.
TEST(DialTexts, StampCountsFromEightOClockOnNewYear1970) {
    const struct {
        const char* name;
        LocalTime time;
        const char* stamp;
    } cases[] = {
        {"ordinary moment", at(2024, 11, 1, 14, 5, 9, 573), "1730441109573"},
        {"milliseconds 7", at(2024, 11, 1, 14, 5, 9, 7), "1730441109007"},
        {"milliseconds 57", at(2024, 11, 1, 14, 5, 9, 57), "1730441109057"},
        {"midnight", at(2024, 11, 2, 0, 0, 0, 0), "1730476800000"},
        {"leap day", at(2000, 2, 29, 23, 59, 59, 999), "951839999999" "0"},
        {"year end", at(2024, 12, 31, 23, 59, 59, 1), "1735660799001"},
        {"nine-digit seconds", at(2001, 9, 9, 9, 46, 39, 123), "9999999991230"},
        {"the stamp's zero", at(1970, 1, 1, 8, 0, 0, 0), "0000000000000"},
        {"before the stamp's zero", at(1970, 1, 1, 7, 59, 59, 500), "-150000000000"},
        {"eleven-digit seconds stay whole", at(2286, 11, 21, 1, 46, 40, 0), "10000000000000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FixedClock clock(c.time);
        EXPECT_EQ(currentUnixStamp(clock), c.stamp);
    }
}

// Seconds and milliseconds must come from one reading: a clock that moves
// on to the next second between two calls cannot mix them.
TEST(DialTexts, StampTakesOneReading) {
    class TickingClock : public Clock {
    public:
        // First reading 14:05:09.999, then 14:05:10.000. A second reading for either part would
        // give 1730441110999 or 1730441109000 instead of the expected value.
        LocalTime now() override {
            ++readings;
            return readings == 1 ? at(2024, 11, 1, 14, 5, 9, 999) : at(2024, 11, 1, 14, 5, 10, 0);
        }
        int readings = 0;
    } clock;
    EXPECT_EQ(currentUnixStamp(clock), "1730441109999");
    EXPECT_EQ(clock.readings, 1);
}

TEST(DialTexts, StampValueAndElapsed) {
    // stampValue parses the digits with an optional sign, and empty text gives 0. elapsedText
    // writes end minus start in decimal and keeps a negative sign.
    EXPECT_EQ(stampValue("1730441109007"), 1730441109007LL);
    EXPECT_EQ(stampValue("9999999991230"), 9999999991230LL);
    EXPECT_EQ(stampValue("-150000000000"), -150000000000LL);
    EXPECT_EQ(stampValue(""), 0);

    const struct {
        std::int64_t start, end;
        const char* text;
    } cases[] = {
        {1730441109007, 1730441112507, "3500"},
        {1730441109007, 1730441109007, "0"},
        {1730441109007, 1730441108000, "-1007"},  // clock set back
        {0, 10000000000000, "10000000000000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(elapsedText(c.start, c.end), c.text);
    }
}

TEST(DialTexts, ElapsedFromTwoStampsOfAClockSetBack) {
    FixedClock before(at(2024, 11, 1, 14, 5, 9, 0));
    FixedClock after(at(2024, 11, 1, 14, 4, 9, 500));
    // 1730441049500 - 1730441109000 = -59500; a clock set back a minute still gives a plain
    // difference.
    EXPECT_EQ(elapsedText(stampValue(currentUnixStamp(before)), stampValue(currentUnixStamp(after))),
              "-59500");
}

// Trailing zero fields are dropped: zero seconds drop the seconds, and zero minutes with zero
// seconds drop both. At midnight the hour goes too. A zero field before a non-zero one stays, as
// in hour 0 at 00:05:09, and milliseconds never appear.
TEST(DialTexts, DateTimeTextLeavesOutTrailingZeroFields) {
    const struct {
        LocalTime time;
        std::string text;
    } cases[] = {
        // 2024年11月1日14时5分9秒
        {at(2024, 11, 1, 14, 5, 9), "2024\xC4\xEA" "11\xD4\xC2" "1\xC8\xD5" "14\xCA\xB1" "5\xB7\xD6" "9\xC3\xEB"},
        // 2024年11月1日14时5分
        {at(2024, 11, 1, 14, 5, 0), "2024\xC4\xEA" "11\xD4\xC2" "1\xC8\xD5" "14\xCA\xB1" "5\xB7\xD6"},
        // 2024年11月1日14时
        {at(2024, 11, 1, 14, 0, 0), "2024\xC4\xEA" "11\xD4\xC2" "1\xC8\xD5" "14\xCA\xB1"},
        // 2024年11月2日
        {at(2024, 11, 2, 0, 0, 0), "2024\xC4\xEA" "11\xD4\xC2" "2\xC8\xD5"},
        // 2024年11月1日0时5分9秒
        {at(2024, 11, 1, 0, 5, 9), "2024\xC4\xEA" "11\xD4\xC2" "1\xC8\xD5" "0\xCA\xB1" "5\xB7\xD6" "9\xC3\xEB"},
        // 2024年1月1日0时0分1秒
        {at(2024, 1, 1, 0, 0, 1), "2024\xC4\xEA" "1\xD4\xC2" "1\xC8\xD5" "0\xCA\xB1" "0\xB7\xD6" "1\xC3\xEB"},
        // 2024年1月1日0时1分
        {at(2024, 1, 1, 0, 1, 0), "2024\xC4\xEA" "1\xD4\xC2" "1\xC8\xD5" "0\xCA\xB1" "1\xB7\xD6"},
        // 2024年1月1日23时0分59秒, milliseconds ignored
        {at(2024, 1, 1, 23, 0, 59, 999), "2024\xC4\xEA" "1\xD4\xC2" "1\xC8\xD5" "23\xCA\xB1" "0\xB7\xD6" "59\xC3\xEB"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(dateTimeText(c.time), c.text);
    }
}

// Pads with zeros on the left, counting bytes, not characters. A two-byte GBK character needs one
// zero to reach width 3. A width at or below the length, zero or negative, leaves the text
// unchanged, and empty text becomes all zeros.
TEST(DialTexts, PadLeftWithZeros) {
    const struct {
        const char* text;
        int width;
        const char* padded;
    } cases[] = {
        {"5", 3, "005"},   {"57", 3, "057"}, {"573", 3, "573"}, {"1234", 3, "1234"},
        {"", 3, "000"},    {"7", 0, "7"},    {"7", -2, "7"},
        {"\xB0\xA1", 3, "0\xB0\xA1"},  // 啊 counts two bytes
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.text) + " width " + std::to_string(c.width));
        EXPECT_EQ(padLeftWithZeros(c.text, c.width), c.padded);
    }
}

// The field texts are joined with single spaces and no quoting or escaping, so shell characters
// pass as they are and empty fields keep their spaces. The ping line has no space between cmd and
// /c.
TEST(DialTexts, CommandLinesTakeFieldsUnchanged) {
    const struct {
        std::string line;
        std::string expected;
    } cases[] = {
        {dialCommand("VadaDOZO", "user", "pass"), "cmd /c rasdial VadaDOZO user pass"},
        {dialCommand("VadaDOZO", "", ""), "cmd /c rasdial VadaDOZO  "},
        {dialCommand("", "", ""), "cmd /c rasdial   "},
        {dialCommand(" a b ", "u&x|y", "<p>^\"q\""), "cmd /c rasdial  a b  u&x|y <p>^\"q\""},
        {dialCommand("\xBF\xED\xB4\xF8", "u", "p"), "cmd /c rasdial \xBF\xED\xB4\xF8 u p"},  // 宽带
        {hangUpCommand("VadaDOZO"), "cmd /c rasdial VadaDOZO /disconnect"},
        {hangUpCommand(""), "cmd /c rasdial  /disconnect"},
        {hangUpCommand("a & echo x"), "cmd /c rasdial a & echo x /disconnect"},
        {pingCommand("127.0.0.1"), "cmd/c ping 127.0.0.1"},
        {pingCommand(""), "cmd/c ping "},
        {pingCommand(" h ^|>"), "cmd/c ping  h ^|>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        EXPECT_EQ(c.line, c.expected);
    }
}

// Works in two-byte units from the start. It cuts at the first unit that is two zero bytes, and
// drops a trailing odd byte. With Terminator::with it appends one zero unit, but only when at
// least one unit comes before the cut. Zero bytes inside a unit or split across two units do not
// count as a NUL.
TEST(DialTexts, CutWideAtNul) {
    const struct {
        const char* name;
        std::string wide;
        std::string withoutTerminator;
        std::string withTerminator;
    } cases[] = {
        {"a b NUL", "a\0b\0\0\0"s, "a\0b\0"s, "a\0b\0\0\0"s},
        {"stops at the first NUL", "a\0\0\0b\0\0\0"s, "a\0"s, "a\0\0\0"s},
        {"starts with NUL", "\0\0a\0"s, "", ""},
        {"empty", "", "", ""},
        {"one byte", "a", "", ""},
        {"five bytes, no NUL", "a\0b\0c"s, "a\0b\0"s, "a\0b\0\0\0"s},
        {"zero byte inside a unit is no NUL", "\0a\0\0\0\0"s, "\0a"s, "\0a\0\0"s},
        {"NUL straddling two units is no NUL", "a\0\0b\0\0"s, "a\0\0b"s, "a\0\0b\0\0"s},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(cutWideAtNul(c.wide, Terminator::without), c.withoutTerminator);
        EXPECT_EQ(cutWideAtNul(c.wide, Terminator::with), c.withTerminator);
    }
}

TEST(DialTexts, TextToWide) {
    // Converts from the given code page to UTF-16LE bytes. The terminator adds two zero bytes, but
    // empty input stays empty either way. The GBK pair BF ED gives U+5BBD, written low byte first
    // as BD 5B.
    EXPECT_EQ(textToWide(" /c ", Terminator::without, 936), " \0/\0c\0 \0"s);
    EXPECT_EQ(textToWide(" /c ", Terminator::with, 936), " \0/\0c\0 \0\0\0"s);
    EXPECT_EQ(textToWide("\xBF\xED", Terminator::with, 936), "\xBD\x5B\0\0"s);  // 宽 U+5BBD
    EXPECT_EQ(textToWide("", Terminator::with, 936), "");
    EXPECT_EQ(textToWide("", Terminator::without, 936), "");
}

// Versions below 0x501, -1 included, give command.com; all the others give cmd.exe.
TEST(DialTexts, InterpreterChosenByVersionWord) {
    const struct {
        int versionWord;
        const char* name;
    } cases[] = {
        {0x400, "\\command.com"}, {0x500, "\\command.com"}, {0x501, "\\cmd.exe"},
        {0x601, "\\cmd.exe"},     {0xA00, "\\cmd.exe"},     {-1, "\\command.com"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.versionWord);
        EXPECT_EQ(interpreterFileName(c.versionWord), c.name);
    }
    // The name goes in before the folder's NUL unit, and the result ends with one NUL unit. An
    // empty folder yields just the name and its NUL.
    EXPECT_EQ(interpreterPath("C\0:\0\\\0W\0\0\0"s, 0x601, 936),
              "C\0:\0\\\0W\0\\\0c\0m\0d\0.\0e\0x\0e\0\0\0"s);
    EXPECT_EQ(interpreterPath("", 0x500, 936),
              "\\\0c\0o\0m\0m\0a\0n\0d\0.\0c\0o\0m\0\0\0"s);
}

TEST(DialTexts, InterpreterCommandLineIsFilledTo65534Bytes) {
    // " /c " in UTF-16, 8 bytes, placed before the wide command.
    const std::string prefix = " \0/\0c\0 \0"s;
    {
        SCOPED_TRACE("ordinary command");
        const std::string wide = "d\0i\0r\0\0\0"s;
        // The line is the prefix plus the command, then zero bytes up to kCommandLineBufferBytes.
        const ByteBuffer line = interpreterCommandLine(wide, 936);
        ASSERT_EQ(line.size(), kCommandLineBufferBytes);
        EXPECT_EQ(line.substr(0, 16), prefix + wide);
        EXPECT_EQ(line.find_first_not_of('\0', 16), std::string::npos);
    }
    {
        SCOPED_TRACE("empty command");
        const ByteBuffer line = interpreterCommandLine("", 936);
        ASSERT_EQ(line.size(), kCommandLineBufferBytes);
        EXPECT_EQ(line.substr(0, 8), prefix);
        EXPECT_EQ(line.find_first_not_of('\0', 8), std::string::npos);
    }
    {
        SCOPED_TRACE("32762 units with the NUL unit fill the buffer exactly");
        // 8 prefix bytes, 32762 x-units (65524 bytes) and the 2-byte NUL make 65534 bytes. Content
        // that reaches the buffer size is returned whole rather than cut.
        std::string wide;
        for (int i = 0; i < 32762; ++i) wide += "x\0"s;
        wide += "\0\0"s;
        const ByteBuffer line = interpreterCommandLine(wide, 936);
        EXPECT_EQ(line.size(), 8 + wide.size());
        EXPECT_GE(line.size(), kCommandLineBufferBytes);
        EXPECT_EQ(line.substr(8), wide);
    }
}

}  // namespace
}  // namespace dial
