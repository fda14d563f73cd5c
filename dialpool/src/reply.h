// The reply of one dialserver machine, read as GBK bytes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace dialpool {

enum class ReplyKind {
    incomplete,  // a prefix of a reply: wait for more bytes
    ip,          // elapsed，IP，region，
    timeout1,    // elapsed，查询超时1，
    timeout2,    // elapsed，查询超时2，
    garbage,     // can never become a reply
};

struct Reply {
    ReplyKind kind = ReplyKind::incomplete;
    std::int64_t elapsedMs = 0;
    std::string ip;
    std::string region;  // GBK, as the machine sent it
};

// Replies longer than this are garbage, whatever they hold.
inline constexpr std::size_t kMaxReplyBytes = 1024;

// The whole buffer read so far; bytes after a complete reply make it garbage.
Reply parseReply(std::string_view bytes);

// A dotted quad, four octets 0..255 without leading zeros.
bool isIpv4(std::string_view text);

// GBK to UTF-8 for logs and records.
std::string gbkToUtf8(std::string_view gbk);

// "31 32 A3 AC" for logs.
std::string hexBytes(std::string_view bytes);

}  // namespace dialpool
