/*
 * Pure helpers for proxy checks. judgeAnswer tests the status first and only then, when asked,
 * whether the body holds the address as a whole word via containsAddress; on failure it fills a
 * log detail with an escaped excerpt of the body. firstRecheckAt and nextRecheckAt turn a caller's
 * draw in [0, 1) into the next re-check time. stepRecheck folds one result into the
 * failures-in-a-row count that decides a withdraw.
 */
#include "checks.h"

#include <algorithm>
#include <cstdio>

namespace dialpool {

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The start of a body for the log: printable ASCII, the rest escaped.
std::string bodyExcerpt(std::string_view body) {
    constexpr std::size_t kShown = 60;
    std::string out = "\"";
    // Bytes are read as unsigned, so those from 0x80 up fall to the escaped branch instead of
    // turning negative.
    for (unsigned char c : body.substr(0, kShown)) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c >= 0x20 && c < 0x7f) {
            out += static_cast<char>(c);
        } else {
            // Four characters and the terminator: backslash, x and two hex digits.
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\x%02X", c);
            out += hex;
        }
    }
    out += body.size() > kShown ? "\"..." : "\"";
    return out;
}

}  // namespace

const char* checkFailureName(CheckFailure failure) { return kCheckResults.at(static_cast<std::size_t>(failure)); }

bool containsAddress(std::string_view text, std::string_view ip) {
    if (ip.empty()) return false;
    for (std::size_t at = text.find(ip); at != std::string_view::npos; at = text.find(ip, at + 1)) {
        std::size_t end = at + ip.size();
        // A digit, or a dot joined to a digit, on either side extends the address.
        bool before = at > 0 && (isDigit(text[at - 1]) || (text[at - 1] == '.' && at > 1 && isDigit(text[at - 2])));
        // A lone dot does not extend the address: "at 1.2.3.4." still matches, since no digit
        // follows the final dot.
        bool after = end < text.size() &&
                     (isDigit(text[end]) || (text[end] == '.' && end + 1 < text.size() && isDigit(text[end + 1])));
        if (!before && !after) return true;
    }
    return false;
}

CheckResult judgeAnswer(int status, std::string_view body, int expectStatus, bool expectIp, std::string_view ip) {
    CheckResult result;
    result.status = status;
    // The body is looked at only when the status matches.
    if (status != expectStatus) {
        result.failure = CheckFailure::status;
        result.detail = "status " + std::to_string(status) + ", expected " + std::to_string(expectStatus);
    } else if (expectIp && !containsAddress(body, ip)) {
        result.failure = CheckFailure::body;
        result.detail = "the body does not hold " + std::string(ip) + ": " + bodyExcerpt(body);
    }
    return result;
}

std::optional<double> firstRecheckAt(double now, double interval, double draw) {
    if (interval <= 0) return std::nullopt;
    // Draw 0.2 with interval 300 gives now + 210.
    return now + interval * (0.5 + draw);
}

std::optional<double> nextRecheckAt(double now, double interval, double draw) {
    if (interval <= 0) return std::nullopt;
    // Draw 0 gives 0.9 of the interval and draw 0.5 exactly one; with interval 300 the result
    // falls in [270, 330).
    return now + interval * (1 + kRecheckJitter * (2 * draw - 1));
}

RecheckStep stepRecheck(int failuresInARow, bool passed, int failures) {
    RecheckStep step;
    step.failuresInARow = passed ? 0 : failuresInARow + 1;
    // With failures 3, two failures leave 2 and keep the proxy, and the third reaches 3 and
    // withdraws. A failures of 0 or less withdraws on the first failure.
    step.withdraw = !passed && step.failuresInARow >= failures;
    return step;
}

}  // namespace dialpool
