// Judging a proxy check and when to check a published proxy again: pure
// functions; time and random draws are passed in.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace dialpool {

// What failed. `response`: an answer that is not HTTP, too large, or one
// cut off before it was complete.
enum class CheckFailure { ok, connect, status, body, timeout, tls, response };
// Their names, in the enum's order.
inline constexpr std::array<const char*, 7> kCheckResults = {"ok",      "connect", "status",  "body",
                                                             "timeout", "tls",     "response"};

const char* checkFailureName(CheckFailure failure);

struct CheckResult {
    CheckFailure failure = CheckFailure::ok;
    int status = 0;      // of the answer through the proxy (or the proxy's to CONNECT); 0: none
    std::string detail;  // what went wrong, for the log; "" when it passed
    double seconds = 0;  // from start to result
    bool passed() const { return failure == CheckFailure::ok; }
};

// A complete answer: the status must be `expectStatus`; with `expectIp`
// the body must hold `ip` as a whole address. `seconds` is left 0.
CheckResult judgeAnswer(int status, std::string_view body, int expectStatus, bool expectIp, std::string_view ip);

// `ip` in `text` as a whole address: not inside a longer run of digits
// and dots, so 1.2.3.4 is not found in 11.2.3.45 or 1.2.3.41.
bool containsAddress(std::string_view text, std::string_view ip);

inline constexpr double kRecheckJitter = 0.1;  // fraction of the interval

// The first re-check after a publish, at now + interval × [0.5, 1.5):
// a fleet published at once comes back spread over a whole interval.
// None when interval is 0 (checked only before publishing).
std::optional<double> firstRecheckAt(double now, double interval, double draw);

// The re-checks after it: now + interval ± 10 %, so the spread stays.
std::optional<double> nextRecheckAt(double now, double interval, double draw);

struct RecheckStep {
    int failuresInARow = 0;
    bool withdraw = false;  // `failures` in a row: withdraw and redial
};

// One re-check's result on the count of failures in a row (which starts at
// 0 at each publish). A pass clears it.
RecheckStep stepRecheck(int failuresInARow, bool passed, int failures);

}  // namespace dialpool
