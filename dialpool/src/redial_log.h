// The log line of one redial, in both forms, from one value.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "checks.h"
#include "decisions.h"
#include "log.h"

namespace dialpool {

struct RedialReport {
    std::string host;
    double seconds = 0;
    Outcome outcome = Outcome::ip;
    HostState state = HostState::redialling;
    std::size_t live = 0;
    std::size_t fleet = 0;
    std::optional<std::int64_t> elapsedMs;  // the machine's own figure

    // With an IP.
    std::string ip;
    std::string region;  // UTF-8
    std::string proxy;   // "" unless published
    RepeatVerdict verdict = RepeatVerdict::fresh;
    int repeatsInARow = 0;  // this one included; 0 when fresh
    int maxRepeats = 0;
    std::optional<Sighting> seen;  // the earlier sighting, for a repeat
    double nowUnix = 0;
    std::optional<double> publishMs;  // reply read to Redis' acknowledgement
    std::string notWritten;           // why Redis did not take it ("" when it did or was away)
    std::optional<CheckResult> check;  // the proxy's check, when one ran (proxy_dead: what failed)

    // Without an IP.
    int failuresInARow = 0;
    double retrySeconds = 0;
    std::string detail;  // hex of the bytes for garbage
};

struct LogLine {
    Level level = Level::info;
    std::string json;  // the fields as one JSON object
    std::string text;
};

// Only the form that will be written is built: one line per redial.
LogLine describeRedial(const RedialReport& report, LogFormat format);

// A failed re-check of a published proxy.
struct CheckReport {
    std::string host;
    std::string proxy;
    CheckResult result;
    int failuresInARow = 0;
    int failures = 0;       // in a row that withdraw it
    bool withdrawn = false;  // this one did
};
LogLine describeCheck(const CheckReport& report, LogFormat format);

}  // namespace dialpool
