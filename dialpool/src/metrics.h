// Counters of the controller and their Prometheus text form.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "checks.h"
#include "decisions.h"

namespace dialpool {

// Durations in seconds, in fixed buckets.
class Histogram {
public:
    // `bounds`: upper bounds of the buckets, ascending; +Inf is implied.
    explicit Histogram(const std::vector<double>& bounds) : bounds_(&bounds), counts_(bounds.size() + 1, 0) {}

    void observe(double seconds);

    const std::vector<double>& bucketBounds() const { return *bounds_; }
    // Per bucket (bounds.size() + 1 entries, the last one +Inf), not cumulative.
    const std::vector<std::uint64_t>& counts() const { return counts_; }
    double sum() const { return sum_; }
    std::uint64_t count() const { return count_; }

private:
    const std::vector<double>* bounds_;
    std::vector<std::uint64_t> counts_;
    double sum_ = 0;
    std::uint64_t count_ = 0;
};

// Redials: from half a second to a few minutes.
class RedialHistogram : public Histogram {
public:
    RedialHistogram() : Histogram(bounds()) {}
    static const std::vector<double>& bounds();
};

// Proxy checks: from a few milliseconds to the longest time-out.
class CheckHistogram : public Histogram {
public:
    CheckHistogram() : Histogram(bounds()) {}
    static const std::vector<double>& bounds();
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
    std::map<std::string, std::uint64_t> checksByResult;  // proxy checks: ok or what failed
    CheckHistogram checkSeconds;
};

// Prometheus text exposition format (version 0.0.4): HELP and TYPE lines,
// every outcome and state (decisions.h) present even at 0.
std::string renderMetrics(const MetricsSnapshot& snapshot);

}  // namespace dialpool
