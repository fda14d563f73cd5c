#include "redial_log.h"

#include <cmath>

namespace dialpool {

namespace {

double millisRounded(double seconds) { return std::round(seconds * 1000) / 1000; }

std::string liveText(const RedialReport& r) {
    return " (live " + std::to_string(r.live) + "/" + std::to_string(r.fleet) + ")";
}

LogLine withIp(const RedialReport& r, LogFormat format) {
    LogLine line;
    const bool repeat = r.verdict != RepeatVerdict::fresh;
    if (format == LogFormat::json) {
        line.fields = {{"host", r.host},
                       {"seconds", millisRounded(r.seconds)},
                       {"outcome", outcomeName(r.outcome)},
                       {"state", stateName(r.state)},
                       {"ip", r.ip},
                       {"region", r.region},
                       {"proxy", r.proxy},
                       {"elapsed_ms", r.elapsedMs.value_or(0)},
                       {"repeat", repeat},
                       {"repeats_in_a_row", repeat ? r.repeatsInARow : 0}};
        if (r.seen && repeat) line.fields["seen_on"] = r.seen->host;
        line.fields["publish_ms"] = r.publishMs ? nlohmann::ordered_json(*r.publishMs) : nlohmann::ordered_json();
        line.fields["live"] = r.live;
        line.fields["fleet"] = r.fleet;
        return line;
    }
    line.text = r.host + " redial " + oneDecimal(millisRounded(r.seconds)) + " s -> " + r.ip;
    if (!r.region.empty()) line.text += " " + r.region;
    if (r.verdict == RepeatVerdict::redialAgain && r.seen)
        line.text += ", a repeat (seen on " + r.seen->host + " " + oneDecimal(r.nowUnix - r.seen->unixSeconds) +
                     " s ago), redialling again (" + std::to_string(r.repeatsInARow) + "/" +
                     std::to_string(r.maxRepeats) + ")";
    else if (r.verdict == RepeatVerdict::publishFlagged)
        line.text += ", a repeat " + std::to_string(r.repeatsInARow) + " times in a row, published anyway";
    line.text += liveText(r);
    return line;
}

LogLine withoutIp(const RedialReport& r, LogFormat format) {
    LogLine line;
    if (format == LogFormat::json) {
        line.fields = {{"host", r.host},
                       {"seconds", millisRounded(r.seconds)},
                       {"outcome", outcomeName(r.outcome)},
                       {"state", stateName(r.state)},
                       {"failures_in_a_row", r.failuresInARow},
                       {"retry_s", std::round(r.retrySeconds * 10) / 10},
                       {"live", r.live},
                       {"fleet", r.fleet}};
        if (r.elapsedMs) line.fields["elapsed_ms"] = *r.elapsedMs;
        if (r.outcome == Outcome::garbage) line.fields["hex"] = r.detail;
        else if (!r.detail.empty()) line.fields["detail"] = r.detail;
        return line;
    }
    line.text = r.host + " redial " + oneDecimal(r.seconds) + " s -> " + outcomeName(r.outcome);
    if (!r.detail.empty()) line.text += " (" + r.detail + ")";
    line.text += ", " + std::string(stateName(r.state)) + ", retry in " + oneDecimal(r.retrySeconds) + " s" +
                 liveText(r);
    return line;
}

}  // namespace

LogLine describeRedial(const RedialReport& report, LogFormat format) {
    const bool gotIp = report.outcome == Outcome::ip || report.outcome == Outcome::repeat;
    return gotIp ? withIp(report, format) : withoutIp(report, format);
}

}  // namespace dialpool
