// Counters of the controller and their Prometheus text form.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "decisions.h"

namespace dialpool {

// Durations of redials, in seconds, in fixed buckets.
class RedialHistogram {
public:
    // Upper bounds of the buckets, ascending; +Inf is implied.
    static const std::vector<double>& bounds();

    void observe(double seconds);

    // Per bucket (bounds().size() + 1 entries, the last one +Inf), not cumulative.
    const std::vector<std::uint64_t>& counts() const { return counts_; }
    double sum() const { return sum_; }
    std::uint64_t count() const { return count_; }

private:
    std::vector<std::uint64_t> counts_ = std::vector<std::uint64_t>(bounds().size() + 1, 0);
    double sum_ = 0;
    std::uint64_t count_ = 0;
};

// Everything /metrics shows, copied out of the event loop.
struct MetricsSnapshot {
    std::map<std::string, std::uint64_t> redialsByOutcome;  // outcome -> total
    RedialHistogram redialSeconds;
    std::uint64_t live = 0;
    std::map<std::string, std::uint64_t> hostsByState;      // state -> hosts now
    std::uint64_t repeatsTotal = 0;
    bool redisUp = false;
    std::uint64_t leasesHeld = 0;
    std::uint64_t redisRoundTrips = 0;
    std::map<std::string, std::uint64_t> redisErrors;  // error replies by command
};

// Prometheus text exposition format (version 0.0.4): HELP and TYPE lines,
// every outcome and state (decisions.h) present even at 0.
std::string renderMetrics(const MetricsSnapshot& snapshot);

}  // namespace dialpool
