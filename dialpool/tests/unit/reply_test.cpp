/*
 * Unit tests for parseReply, which sorts the bytes of a reply into ip, timeout1, timeout2,
 * incomplete or garbage. For an ip reply it also fills elapsedMs, ip and region, with the region
 * kept as raw bytes. The parser can be called on every partial read: a cut-short valid reply is
 * incomplete, while bytes that can no longer become valid are garbage right away. gbkToUtf8
 * converts a region for display, and hexBytes renders bytes for traces.
 */
#include "reply.h"

#include <gtest/gtest.h>

#include <string>

using dialpool::parseReply;
using dialpool::ReplyKind;

namespace {

// GBK: ， = A3 AC; 查询超时 = B2 E9 D1 AF B3 AC CA B1; 广东 = B9 E3 B6 AB
#define C "\xA3\xAC"
#define TIMEOUT "\xB2\xE9\xD1\xAF\xB3\xAC\xCA\xB1"
#define GUANGDONG "\xB9\xE3\xB6\xAB"

// The defaults let incomplete and garbage rows leave out elapsed, ip and region, which means those
// results must come back with empty ip and region.
struct Case {
    const char* name;
    std::string bytes;
    ReplyKind kind;
    long long elapsed = 0;
    std::string ip = "";
    std::string region = "";
};

TEST(ReplyParser, FormsPrefixesAndGarbage) {
    // Notable rows: a region ending in A3 as a trail byte must not be taken as the start of a
    // comma; an octet over 255 is garbage before its field closes; the NUL row gives its length 4,
    // or the literal would stop at the NUL; 5000 digits are refused for length alone.
    const Case cases[] = {
        {"ip with region", "3215" C "1.2.3.4" C GUANGDONG C, ReplyKind::ip, 3215, "1.2.3.4", GUANGDONG},
        {"ip, empty region", "0" C "255.255.255.255" C C, ReplyKind::ip, 0, "255.255.255.255", ""},
        {"negative elapsed", "-12" C "8.8.8.8" C "x" C, ReplyKind::ip, -12, "8.8.8.8", "x"},
        {"region holding A3 as trail byte", "5" C "1.2.3.4" C "\xB9\xA3" C, ReplyKind::ip, 5, "1.2.3.4", "\xB9\xA3"},
        {"timeout 1", "900" C TIMEOUT "1" C, ReplyKind::timeout1, 900},
        {"timeout 2", "901" C TIMEOUT "2" C, ReplyKind::timeout2, 901},

        {"nothing yet", "", ReplyKind::incomplete},
        {"elapsed only", "32", ReplyKind::incomplete},
        {"minus only", "-", ReplyKind::incomplete},
        {"cut inside the first comma", "32\xA3", ReplyKind::incomplete},
        {"after first comma", "32" C, ReplyKind::incomplete},
        {"ip partly", "32" C "1.2.", ReplyKind::incomplete},
        {"ip then cut comma", "32" C "1.2.3.4\xA3", ReplyKind::incomplete},
        {"timeout cut inside a character", "32" C "\xB2\xE9\xD1", ReplyKind::incomplete},
        {"timeout cut before its comma", "32" C TIMEOUT "2", ReplyKind::incomplete},
        {"timeout cut inside its comma", "32" C TIMEOUT "1\xA3", ReplyKind::incomplete},
        {"region coming", "32" C "1.2.3.4" C GUANGDONG, ReplyKind::incomplete},
        {"region cut inside a character", "32" C "1.2.3.4" C "\xB9", ReplyKind::incomplete},

        {"letters for elapsed", "abc", ReplyKind::garbage},
        {"empty elapsed", C "1.2.3.4" C "x" C, ReplyKind::garbage},
        {"elapsed with a space", "3 2" C, ReplyKind::garbage},
        {"line end after elapsed", "32\r\n", ReplyKind::garbage},
        {"other lead byte after elapsed", "32\xB2", ReplyKind::garbage},
        {"octet over 255", "32" C "1.2.3.256" C "x" C, ReplyKind::garbage},
        {"octet over 255 while coming", "32" C "1.2.300", ReplyKind::garbage},
        {"five octets", "32" C "1.2.3.4.5", ReplyKind::garbage},
        {"three octets, closed", "32" C "1.2.3" C "x" C, ReplyKind::garbage},
        {"leading zero", "32" C "01.2.3.4" C "x" C, ReplyKind::garbage},
        {"empty ip", "32" C C "x" C, ReplyKind::garbage},
        {"name instead of ip", "32" C "host" C "x" C, ReplyKind::garbage},
        {"timeout 3", "32" C TIMEOUT "3" C, ReplyKind::garbage},
        {"bytes after timeout", "32" C TIMEOUT "1" C "x", ReplyKind::garbage},
        {"field after region", "32" C "1.2.3.4" C "x" C "y" C, ReplyKind::garbage},
        {"bytes after region", "32" C "1.2.3.4" C "x" C "y", ReplyKind::garbage},
        {"NUL", std::string("3\0" C, 4), ReplyKind::garbage},
        {"far too long", std::string(5000, '1'), ReplyKind::garbage},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        dialpool::Reply r = parseReply(c.bytes);
        // Both sides are cast to int so that a failure prints a number rather than an enum class
        // value.
        EXPECT_EQ(static_cast<int>(r.kind), static_cast<int>(c.kind));
        // elapsedMs is only checked for complete replies; an incomplete or garbage result may hold
        // any value there.
        if (c.kind == ReplyKind::ip || c.kind == ReplyKind::timeout1 || c.kind == ReplyKind::timeout2) {
            EXPECT_EQ(r.elapsedMs, c.elapsed);
        }
        // Checked for every kind, so a timeout or a failed parse must never leave part of an
        // address or region behind.
        EXPECT_EQ(r.ip, c.ip);
        EXPECT_EQ(r.region, c.region);
    }
}

// Every prefix of a good reply waits for more; the whole of it is complete.
TEST(ReplyParser, EveryPrefixOfAReplyIsIncomplete) {
    // Three complete replies, one of each complete kind, whose prefixes are cut at every byte.
    const std::string replies[] = {
        "3215" C "61.141.22.7" C "\xB9\xE3\xB6\xAB\xCA\xA1\xC9\xEE\xDB\xDA\xCA\xD0" C,
        "77" C TIMEOUT "1" C,
        "78" C TIMEOUT "2" C,
    };
    for (const std::string& reply : replies) {
        // n stops one byte short of the size, so it covers every proper prefix including the empty
        // one.
        for (std::size_t n = 0; n < reply.size(); ++n) {
            // Prefixes may end inside a two-byte character, so the trace prints them as hex.
            SCOPED_TRACE(dialpool::hexBytes(reply.substr(0, n)));
            EXPECT_EQ(parseReply(reply.substr(0, n)).kind, ReplyKind::incomplete);
        }
        // The whole reply must be a final answer: neither waiting for more nor rejected.
        EXPECT_NE(parseReply(reply).kind, ReplyKind::incomplete);
        EXPECT_NE(parseReply(reply).kind, ReplyKind::garbage);
    }
}

TEST(ReplyParser, RegionToUtf8AndHex) {
    EXPECT_EQ(dialpool::gbkToUtf8("\xB9\xE3\xB6\xAB\xCA\xA1\xC9\xEE\xDB\xDA\xCA\xD0"), "广东省深圳市");
    EXPECT_EQ(dialpool::gbkToUtf8(""), "");
    // Each byte becomes two uppercase hex digits with a single space between bytes, so "1" gives
    // 31 and the comma bytes give A3 AC.
    EXPECT_EQ(dialpool::hexBytes("12\xA3\xAC"), "31 32 A3 AC");
}

}  // namespace
