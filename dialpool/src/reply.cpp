/*
 * Reads a dialserver reply as it arrives. parseReply takes the whole GBK buffer so far and splits
 * it on the full-width comma. It then decides whether the buffer is a finished ip or timeout
 * reply, a prefix that may still become one (incomplete), or garbage. Fields closed by a comma are
 * checked exactly, while the unterminated remainder is checked only as the start of what could
 * follow. Helpers also turn GBK into UTF-8 and print bytes as hex for logs.
 */
#include "reply.h"

#include <cctype>
#include <cstdio>

#include "text/codepage.h"
#include "text/text.h"

namespace dialpool {

namespace {

constexpr std::string_view kComma = "\xA3\xAC";  // ，
constexpr std::string_view kTimeout1 = "\xB2\xE9\xD1\xAF\xB3\xAC\xCA\xB1" "1";  // 查询超时1
constexpr std::string_view kTimeout2 = "\xB2\xE9\xD1\xAF\xB3\xAC\xCA\xB1" "2";  // 查询超时2
// Eighteen digits keep the accumulated value below the int64 limit, so the digit loop cannot
// overflow.
constexpr std::size_t kMaxElapsedDigits = 18;

// A buffer cut inside a double-byte character ends on its lead byte; when
// that is the first byte of "，" the field may still be complete.
std::string_view withoutCutComma(std::string_view text) {
    std::size_t i = 0;
    bool lone = false;
    // Walks the text one character at a time, a byte of 0x80 or more taking two. lone ends true
    // only when the last byte is such a byte with nothing after it. For example, digits followed
    // by the comma's first byte leave lone true, and that byte is dropped.
    while (i < text.size()) {
        if (static_cast<unsigned char>(text[i]) >= 0x80 && i + 1 < text.size()) {
            i += 2;
            lone = false;
        } else {
            lone = static_cast<unsigned char>(text[i]) >= 0x80;
            i += 1;
        }
    }
    if (lone && text.back() == kComma[0]) text.remove_suffix(1);
    return text;
}

bool allDigits(std::string_view s) {
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

bool elapsedPrefix(std::string_view s) {
    if (!s.empty() && s[0] == '-') s.remove_prefix(1);
    return s.size() <= kMaxElapsedDigits && allDigits(s);
}

bool elapsedField(std::string_view s, std::int64_t& value) {
    bool negative = !s.empty() && s[0] == '-';
    if (negative) s.remove_prefix(1);
    if (s.empty() || s.size() > kMaxElapsedDigits || !allDigits(s)) return false;
    std::int64_t v = 0;
    for (char c : s) v = v * 10 + (c - '0');
    value = negative ? -v : v;
    return true;
}

// Octets of a dotted quad as typed so far: at most four, each 0..255 without
// leading zeros; the last one may still be empty.
bool ipv4Prefix(std::string_view s, bool complete) {
    int parts = 0;
    std::size_t start = 0;
    while (true) {
        std::size_t dot = s.find('.', start);
        std::string_view part = s.substr(start, dot == std::string_view::npos ? s.npos : dot - start);
        bool last = dot == std::string_view::npos;
        ++parts;
        if (parts > 4 || part.size() > 3 || !allDigits(part)) return false;
        if (part.size() > 1 && part[0] == '0') return false;
        if (!part.empty() && std::stoi(std::string(part)) > 255) return false;
        // An empty octet is allowed only at the end of text still being typed: "10.0." passes when
        // complete is false, and "10..1" never does.
        if (part.empty() && (!last || complete)) return false;
        if (last) return !complete || parts == 4;
        start = dot + 1;
    }
}

bool startsWith(std::string_view whole, std::string_view prefix) {
    return prefix.size() <= whole.size() && whole.substr(0, prefix.size()) == prefix;
}

}  // namespace

bool isIpv4(std::string_view s) { return ipv4Prefix(s, true); }

Reply parseReply(std::string_view bytes) {
    Reply reply;
    if (bytes.size() > kMaxReplyBytes) {
        reply.kind = ReplyKind::garbage;
        return reply;
    }
    dial::TextArray pieces = dial::splitText(bytes, kComma);
    std::size_t used = 0;
    for (const std::string& piece : pieces) used += piece.size() + kComma.size();
    // The remainder after the last comma, when there is one, is the field
    // still being received.
    bool open = !pieces.empty() && used != bytes.size();
    std::size_t closed = open ? pieces.size() - 1 : pieces.size();
    std::string_view tail = open ? std::string_view(pieces.back()) : std::string_view();

    auto garbage = [&reply] {
        reply.kind = ReplyKind::garbage;
        return reply;
    };
    // With no closed field, the remainder can only be the start of the elapsed time, an optional
    // minus and digits; an empty remainder passes.
    if (closed == 0) return elapsedPrefix(withoutCutComma(tail)) ? reply : garbage();
    if (!elapsedField(pieces[0], reply.elapsedMs)) return garbage();
    if (closed == 1) {
        std::string_view t = withoutCutComma(tail);
        // After the elapsed field, the remainder may be the start of either timeout word, with or
        // without its comma, or a partial dotted quad.
        if (startsWith(kTimeout1, tail) || startsWith(kTimeout2, tail) ||
            startsWith(std::string(kTimeout1).append(kComma), tail) ||
            startsWith(std::string(kTimeout2).append(kComma), tail))
            return reply;
        return ipv4Prefix(t, false) ? reply : garbage();
    }
    const std::string& second = pieces[1];
    if (second == kTimeout1 || second == kTimeout2) {
        // A timeout reply ends with its comma; any further field or byte makes the buffer garbage.
        if (closed != 2 || !tail.empty()) return garbage();
        reply.kind = second == kTimeout1 ? ReplyKind::timeout1 : ReplyKind::timeout2;
        return reply;
    }
    if (!isIpv4(second)) return garbage();
    if (closed == 2) return reply;  // the region is still coming
    // An ip reply has exactly three closed fields, elapsed, IP and region, and nothing after them.
    if (closed != 3 || !tail.empty()) return garbage();
    reply.kind = ReplyKind::ip;
    reply.ip = second;
    reply.region = pieces[2];
    return reply;
}

std::string gbkToUtf8(std::string_view gbk) {
    // An empty input returns at once without calling the converters.
    if (gbk.empty()) return {};
    return dial::wideToMultiByte(dial::multiByteToWide(gbk, dial::kCodePageGbk), dial::kCodePageUtf8);
}

std::string hexBytes(std::string_view bytes) {
    std::string out;
    char buf[4];
    for (unsigned char c : bytes) {
        std::snprintf(buf, sizeof buf, "%02X", c);
        if (!out.empty()) out += ' ';
        out += buf;
    }
    return out;
}

}  // namespace dialpool
