// What a refused Redis handshake means, in words an operator can act on.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "redis_types.h"

namespace dialpool {

// `serverError` is the first error reply to the handshake (AUTH, SELECT,
// PING); `passwordGiven` whether the redis URL carried a password. Tells a
// wrong password from a missing one and from a server that has none, and
// keeps the server's own words in parentheses.
std::string handshakeErrorText(std::string_view serverError, bool passwordGiven);

// A command's name for the log and /metrics: its first word, and for a
// script the name its first line gives ("-- pool_write": "EVAL pool_write").
std::string commandLabel(const RedisCommand& command);

// Error replies by command; the first of each kind (command and the
// error's first word) is news, until writes succeed again.
class ErrorReplies {
public:
    bool note(const std::string& command, const std::string& error);  // true: say it
    void clear() { said_.clear(); }
    bool pending() const { return !said_.empty(); }
    const std::map<std::string, std::uint64_t>& counts() const { return counts_; }

private:
    std::map<std::string, std::uint64_t> counts_;
    std::map<std::string, bool> said_;
};

}  // namespace dialpool
