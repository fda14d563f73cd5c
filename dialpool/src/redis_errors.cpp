/*
 * Turns Redis error replies into text an operator can act on and into labels for logs and metrics.
 * handshakeErrorText matches the first handshake error against known server phrasings and keeps
 * the raw reply in parentheses. commandLabel names a command, recognising the pool_write script's
 * SHA and EVAL scripts whose first line is a "-- name" comment. ErrorReplies counts every error
 * per command but reports each command-and-first-word kind only once, until clear() forgets what
 * was said.
 */
#include "redis_errors.h"

#include "pool_commands.h"

#include <algorithm>
#include <cctype>

namespace dialpool {

namespace {

bool contains(std::string_view text, std::string_view part) {
    // The cast to unsigned char is needed because std::tolower on a negative char, which is any
    // byte of 0x80 or more, is undefined.
    auto lower = [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); };
    return std::search(text.begin(), text.end(), part.begin(), part.end(),
                       [&](char a, char b) { return lower(a) == lower(b); }) != text.end();
}

// Case-sensitive, unlike contains; substr clamps, so a text shorter than the prefix simply fails
// to match.
bool startsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

}  // namespace

std::string handshakeErrorText(std::string_view serverError, bool passwordGiven) {
    const std::string said = " (" + std::string(serverError) + ")";
    // Redis 6 and later say WRONGPASS; older servers "ERR invalid password".
    if (startsWith(serverError, "WRONGPASS") || contains(serverError, "invalid password") ||
        contains(serverError, "invalid username-password"))
        return "wrong password: the server refused the user or password of the redis URL" + said;
    // Tested only after the wrong-password phrasings, so a refused AUTH is never reported as a
    // missing one.
    if (startsWith(serverError, "NOAUTH")) {
        if (!passwordGiven)
            return "password missing: the server requires one and the redis URL has none" + said;
        return "not authenticated: the server still asks for a password after AUTH" + said;
    }
    // "ERR AUTH <password> called without any password configured ..." (6
    // and later), "ERR Client sent AUTH, but no password is set" (older).
    if (contains(serverError, "without any password configured") || contains(serverError, "no password is set"))
        return "the redis URL has a password but the server has none set; remove it from the URL" + said;
    if (contains(serverError, "DB index is out of range"))
        return "the database number of the redis URL is out of range for this server" + said;
    if (startsWith(serverError, "NOPERM"))
        return "the redis user may not run a command dialpool needs" + said;
    return "the server refused the connection's set-up" + said;
}

std::string commandLabel(const RedisCommand& command) {
    // An empty command gets an empty label.
    if (command.empty()) return "";
    std::string label = command[0];
    if (label == "EVALSHA" && command.size() > 1 && command[1] == poolWriteSha()) return "EVALSHA pool_write";
    // Example: EVAL with a script starting "-- pool_write\nreturn ..." gives "EVAL pool_write"; a
    // script without the "-- " head keeps just "EVAL".
    if (label == "EVAL" && command.size() > 1 && command[1].compare(0, 3, "-- ") == 0) {
        const std::size_t end = command[1].find('\n');
        // Without a newline the whole rest of the first line after "-- " is taken.
        label += " " + command[1].substr(3, end == std::string::npos ? std::string::npos : end - 3);
    }
    return label;
}

bool ErrorReplies::note(const std::string& command, const std::string& error) {
    // Counted on every call, even when the kind was already reported.
    ++counts_[command];
    // Example: command "SET" with error "ERR wrong type" gives kind "SET ERR"; an error with no
    // space uses the whole error.
    const std::string kind = command + " " + error.substr(0, error.find(' '));
    return said_.emplace(kind, true).second;
}

}  // namespace dialpool
