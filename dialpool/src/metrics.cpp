/*
 * Renders a MetricsSnapshot in the Prometheus text format. Histograms count each observation into
 * one bucket of a fixed, static bound list. Rendering turns these per-bucket counts into
 * cumulative _bucket lines ending at +Inf, followed by _sum and _count. Labelled counters print
 * their known keys in a fixed order, with 0 for any that are absent, then any other keys the map
 * holds.
 */
#include "metrics.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <set>

namespace dialpool {

// Static, because each Histogram keeps only a pointer to its bounds, which must live for the whole
// process.
const std::vector<double>& RedialHistogram::bounds() {
    // A dial takes from half a second to a few minutes; 90 is the default timeout.
    static const std::vector<double> b = {0.5, 1, 2, 3, 5, 10, 20, 30, 60, 90, 120, 300};
    return b;
}

const std::vector<double>& CheckHistogram::bounds() {
    // A fetch through a proxy takes milliseconds; a check times out at 1..120 s.
    static const std::vector<double> b = {0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30, 60, 120};
    return b;
}

void Histogram::observe(double seconds) {
    // A NaN would poison the sum for the life of the process; a negative
    // duration can only come from a clock step, so it counts as instant.
    if (std::isnan(seconds)) return;
    if (seconds < 0) seconds = 0;
    const auto& b = *bounds_;
    // lower_bound finds the first bound not below the value, so a value equal to a bound is
    // counted in it, as le requires. In redial seconds, 1.0 goes to slot 1 and 400 goes to slot
    // 12, the +Inf slot.
    const auto slot = std::lower_bound(b.begin(), b.end(), seconds) - b.begin();
    ++counts_[static_cast<std::size_t>(slot)];
    sum_ += seconds;
    ++count_;
}

namespace {

std::string formatDouble(double v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
    char buf[64];
    // to_chars writes the shortest text that reads back the same value: 0.025 gives "0.025" and 1
    // gives "1".
    const auto res = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, res.ptr);
}

// Label values: backslash, double quote and line feed are escaped.
std::string escapeLabel(const std::string& v) {
    std::string out;
    out.reserve(v.size());
    for (char c : v) {
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '"': out += "\\\""; break;
            case '\n': out += "\\n"; break;
            default: out += c;
        }
    }
    return out;
}

void header(std::string& out, const char* name, const char* type, const char* help) {
    out += "# HELP ";
    out += name;
    out += ' ';
    out += help;
    out += "\n# TYPE ";
    out += name;
    out += ' ';
    out += type;
    out += '\n';
}

void sample(std::string& out, const char* name, std::uint64_t value) {
    out += name;
    out += ' ';
    out += std::to_string(value);
    out += '\n';
}

// The known names first in their fixed order, then any others the map holds,
// so a new outcome or state still shows instead of vanishing.
template <std::size_t N>
void labelled(std::string& out, const char* name, const char* label,
              const std::array<const char*, N>& known,
              const std::map<std::string, std::uint64_t>& values) {
    // Keys already written, so a known key is not printed again among the extra keys.
    std::set<std::string> done;
    auto line = [&](const std::string& key) {
        const auto it = values.find(key);
        out += name;
        out += '{';
        out += label;
        out += "=\"";
        out += escapeLabel(key);
        out += "\"} ";
        // A known key missing from the map still gets a line with value 0.
        out += std::to_string(it == values.end() ? 0 : it->second);
        out += '\n';
        done.insert(key);
    };
    for (const char* k : known) line(k);
    // Extra keys come in the map's sorted order.
    for (const auto& [k, v] : values)
        if (!done.count(k)) line(k);
}

void histogram(std::string& out, const char* name, const char* help, const Histogram& h) {
    header(out, name, "histogram", help);
    const auto& bounds = h.bucketBounds();
    const auto& counts = h.counts();
    std::uint64_t cumulative = 0;
    // Runs bounds.size() + 1 times; the last line is le="+Inf" and equals the total count.
    // Per-bucket counts {2, 0, 3} become 2, 2, 5.
    for (std::size_t i = 0; i <= bounds.size(); ++i) {
        // A missing count adds nothing, so a short counts vector cannot be read past its end.
        cumulative += i < counts.size() ? counts[i] : 0;
        out += name;
        out += "_bucket{le=\"";
        out += i < bounds.size() ? formatDouble(bounds[i]) : "+Inf";
        out += "\"} ";
        out += std::to_string(cumulative);
        out += '\n';
    }
    out += name;
    out += "_sum " + formatDouble(h.sum()) + '\n';
    out += name;
    out += "_count " + std::to_string(h.count()) + '\n';
}

}  // namespace

std::string renderMetrics(const MetricsSnapshot& s) {
    std::string out;
    // Reserves room once up front, so the buffer rarely has to grow while lines are appended.
    out.reserve(4096);

    header(out, "dialpool_redials_total", "counter", "Redials finished, by outcome.");
    labelled(out, "dialpool_redials_total", "outcome", kOutcomes, s.redialsByOutcome);

    histogram(out, "dialpool_redial_seconds", "Duration of redials, request to reply.", s.redialSeconds);

    header(out, "dialpool_live", "gauge", "Hosts whose address is in the pool now.");
    sample(out, "dialpool_live", s.live);

    header(out, "dialpool_hosts", "gauge", "Hosts of the fleet, by state.");
    labelled(out, "dialpool_hosts", "state", kStates, s.hostsByState);

    header(out, "dialpool_repeats_total", "counter", "Redials that returned an address seen within the repeat window.");
    sample(out, "dialpool_repeats_total", s.repeatsTotal);

    header(out, "dialpool_redis_up", "gauge", "1 when the Redis connection is up, else 0.");
    sample(out, "dialpool_redis_up", s.redisUp ? 1 : 0);

    header(out, "dialpool_leases_held", "gauge", "Host leases this controller holds.");
    sample(out, "dialpool_leases_held", s.leasesHeld);

    header(out, "dialpool_redis_roundtrips_total", "counter", "Round trips to Redis (one per pipeline).");
    sample(out, "dialpool_redis_roundtrips_total", s.redisRoundTrips);

    header(out, "dialpool_checks_total", "counter", "Proxy checks, before publishing and of published proxies, by result.");
    labelled(out, "dialpool_checks_total", "result", kCheckResults, s.checksByResult);

    histogram(out, "dialpool_check_seconds", "Duration of proxy checks.", s.checkSeconds);

    header(out, "dialpool_redis_errors_total", "counter", "Error replies from Redis (refused writes), by command.");
    // Only commands that have errors get a line; with none, only the HELP and TYPE lines appear.
    for (const auto& [command, count] : s.redisErrors) {
        out += "dialpool_redis_errors_total{command=\"";
        out += escapeLabel(command);
        out += "\"} ";
        out += std::to_string(count);
        out += '\n';
    }

    return out;
}

}  // namespace dialpool
