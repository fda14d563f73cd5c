/*
 * Checks the pure text helpers behind the log: a UTC timestamp with milliseconds, and escaping of
 * control bytes so that one record stays on one line. It also checks the line shape per sink (a
 * time prefix for a plain file, a <n> priority prefix for the journal) and the decision whether
 * stdout is the journal stream, given as "device:inode" text. Each test is a table of named cases,
 * and each case's name is streamed into its failure message.
 */
#include "log.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

using dialpool::Level;
using dialpool::LogSink;

namespace {

// Builds a system_clock instant from Unix milliseconds so the cases can be written as plain
// integers; at(0) is the epoch.
std::chrono::system_clock::time_point at(long long unixMs) {
    return std::chrono::system_clock::time_point(std::chrono::milliseconds(unixMs));
}

TEST(LogTime, IsoUtcWithMilliseconds) {
    const struct {
        const char* name;
        long long unixMs;
        std::string expected;
    } cases[] = {
        {"epoch", 0, "1970-01-01T00:00:00.000Z"},
        {"milliseconds kept, zero-padded", 1797137433007, "2026-12-13T04:50:33.007Z"},
        {"last millisecond of a leap day", 1709251199999, "2024-02-29T23:59:59.999Z"},
        {"new year", 1767225600000, "2026-01-01T00:00:00.000Z"},
    };
    for (const auto& c : cases) EXPECT_EQ(dialpool::utcTimestamp(at(c.unixMs)), c.expected) << c.name;
    // Microseconds are cut, never rounded up into the next second.
    EXPECT_EQ(dialpool::utcTimestamp(at(0) + std::chrono::microseconds(999999)), "1970-01-01T00:00:00.999Z");
}

TEST(LogText, ControlCharactersCannotBreakTheLine) {
    const struct {
        const char* name;
        std::string text;
        std::string expected;
    } cases[] = {
        {"plain text stays", "adsl3 redial 3.2 s -> 1.2.3.4 广东省深圳市 (live 7/8)",
         "adsl3 redial 3.2 s -> 1.2.3.4 广东省深圳市 (live 7/8)"},
        {"a region forging a second line", "r1\n2026-12-13T04:50:33.123Z adsl9 redial",
         "r1\\n2026-12-13T04:50:33.123Z adsl9 redial"},
        {"carriage return and tab", "a\r\tb", "a\\r\\tb"},
        {"terminal escape", "\x1b[31mred", "\\x1b[31mred"},
        {"NUL, DEL and the last C0", std::string("a\0b\x7f\x1f", 5), "a\\x00b\\x7f\\x1f"},
        {"UTF-8 and backslashes stay", "中国\\x41 \xC2\xA0", "中国\\x41 \xC2\xA0"},
    };
    // The expected strings are C++ literals, so "\\n" there is a backslash followed by n: a line
    // break becomes two printable characters. Bytes of 0x80 and above (the UTF-8 rows) and an
    // existing backslash pass through unchanged.
    for (const auto& c : cases) EXPECT_EQ(dialpool::escapeControls(c.text), c.expected) << c.name;
}

TEST(LogText, TimeOnAFileAndPriorityInTheJournal) {
    const auto t = at(1797137433123);
    const struct {
        const char* name;
        Level level;
        LogSink sink;
        std::string expected;
    } cases[] = {
        {"file, info", Level::info, LogSink::plain, "2026-12-13T04:50:33.123Z adsl3 up\\nx"},
        {"file, error: the same shape", Level::error, LogSink::plain, "2026-12-13T04:50:33.123Z adsl3 up\\nx"},
        {"journal, info", Level::info, LogSink::journal, "<6>adsl3 up\\nx"},
        {"journal, warning", Level::warning, LogSink::journal, "<4>adsl3 up\\nx"},
        {"journal, error", Level::error, LogSink::journal, "<3>adsl3 up\\nx"},
    };
    // Both plain rows expect the same text whatever the level, so a plain file carries no level.
    // Journal rows drop the time and map info, warning and error to 6, 4 and 3, the syslog
    // priority numbers.
    for (const auto& c : cases) EXPECT_EQ(dialpool::textLine(c.level, c.sink, t, "adsl3 up\nx"), c.expected) << c.name;
}

TEST(LogSinkChoice, JournalOnlyWhenStdoutIsItsStream) {
    const struct {
        const char* name;
        const char* variable;
        bool journal;
    } cases[] = {
        {"the same device and inode", "64769:123456", true},
        {"unset", nullptr, false},
        {"empty", "", false},
        {"another inode: stdout redirected by a child's parent", "64769:123457", false},
        {"another device", "1:123456", false},
        {"no inode", "64769:", false},
        {"no colon", "64769123456", false},
        {"trailing text", "64769:123456x", false},
    };
    // Only an exact match of both numbers, with nothing after the inode, selects the journal; a
    // null or empty variable means plain output.
    for (const auto& c : cases)
        EXPECT_EQ(dialpool::isJournalStream(c.variable, 64769, 123456), c.journal) << c.name;
}

}  // namespace
