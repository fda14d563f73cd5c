/*
 * Turns one redial, or one failed proxy check, into a LogLine and builds only the JSON or text
 * form that the LogFormat asks for. describeRedial sends a redial that got an IP, fresh or a
 * repeat, to withIp and every other outcome to withoutIp. JSON lines go through FlatJson with
 * fixed keys. Text lines are sentences, and each redial line ends with the live/fleet count.
 */
#include "redial_log.h"

#include <cmath>

#include "flat_json.h"

namespace dialpool {

namespace {

// Rounds to whole milliseconds: 1.23456 s gives 1.235.
double millisRounded(double seconds) { return std::round(seconds * 1000) / 1000; }

// The check time in whole milliseconds: 0.2346 s gives 235.
std::int64_t checkMillis(const CheckResult& c) { return static_cast<std::int64_t>(std::round(c.seconds * 1000)); }

// "status: 502 ..." : what failed and how.
std::string checkText(const CheckResult& c) {
    // The failure's name, then its detail after a colon when there is one.
    std::string text = checkFailureName(c.failure);
    if (!c.detail.empty()) text += ": " + c.detail;
    return text;
}

// For example, " (live 3/5)".
std::string liveText(const RedialReport& r) {
    return " (live " + std::to_string(r.live) + "/" + std::to_string(r.fleet) + ")";
}

LogLine withIp(const RedialReport& r, LogFormat format) {
    LogLine line;
    // A line with an IP is a warning only when Redis did not take the write.
    if (!r.notWritten.empty()) line.level = Level::warning;
    // Every verdict other than fresh counts as a repeat, including a repeat that was published
    // anyway.
    const bool repeat = r.verdict != RepeatVerdict::fresh;
    if (format == LogFormat::json) {
        FlatJson json(320);
        json.text("host", r.host)
            .number("seconds", millisRounded(r.seconds))
            .text("outcome", outcomeName(r.outcome))
            .text("state", stateName(r.state))
            .text("ip", r.ip)
            .text("region", r.region)
            .text("proxy", r.proxy)
            .integer("elapsed_ms", r.elapsedMs.value_or(0))
            .boolean("repeat", repeat)
            .integer("repeats_in_a_row", repeat ? r.repeatsInARow : 0);
        // seen_on appears only for a repeat that has an earlier sighting.
        if (r.seen && repeat) json.text("seen_on", r.seen->host);
        // publish_ms is written as null when it was not measured, so the key is always present.
        if (r.publishMs) json.number("publish_ms", *r.publishMs);
        else json.null("publish_ms");
        if (!r.notWritten.empty()) json.text("not_written", r.notWritten);
        // With an IP, only the check's name and time are logged, never its detail.
        if (r.check) json.text("check", checkFailureName(r.check->failure)).integer("check_ms", checkMillis(*r.check));
        line.json = json.integer("live", r.live).integer("fleet", r.fleet).finish();
        return line;
    }
    line.text = r.host + " redial " + oneDecimal(millisRounded(r.seconds)) + " s -> " + r.ip;
    if (!r.region.empty()) line.text += " " + r.region;
    // The "redialling again" text needs the sighting for its age; publishFlagged gives only the
    // count.
    if (r.verdict == RepeatVerdict::redialAgain && r.seen)
        line.text += ", a repeat (seen on " + r.seen->host + " " + oneDecimal(r.nowUnix - r.seen->unixSeconds) +
                     " s ago), redialling again (" + std::to_string(r.repeatsInARow) + "/" +
                     std::to_string(r.maxRepeats) + ")";
    else if (r.verdict == RepeatVerdict::publishFlagged)
        line.text += ", a repeat " + std::to_string(r.repeatsInARow) + " times in a row, published anyway";
    if (r.check) line.text += ", proxy ok in " + std::to_string(checkMillis(*r.check)) + " ms";
    if (!r.notWritten.empty()) line.text += ", not written: " + r.notWritten;
    line.text += liveText(r);
    return line;
}

LogLine withoutIp(const RedialReport& r, LogFormat format) {
    LogLine line;
    if (format == LogFormat::json) {
        FlatJson json(256);
        json.text("host", r.host)
            .number("seconds", millisRounded(r.seconds))
            .text("outcome", outcomeName(r.outcome))
            .text("state", stateName(r.state))
            .integer("failures_in_a_row", r.failuresInARow)
            .number("retry_s", std::round(r.retrySeconds * 10) / 10)
            .integer("live", r.live)
            .integer("fleet", r.fleet);
        if (r.elapsedMs) json.integer("elapsed_ms", *r.elapsedMs);
        // ip and proxy_tried appear only when a check ran. Otherwise the detail is logged as hex
        // for garbage, and under "detail" for anything else.
        if (r.check) {
            json.text("ip", r.ip)
                .text("proxy_tried", r.proxy)
                .text("check", checkFailureName(r.check->failure))
                .integer("check_ms", checkMillis(*r.check));
            if (!r.check->detail.empty()) json.text("detail", r.check->detail);
        } else if (r.outcome == Outcome::garbage) {
            json.text("hex", r.detail);
        } else if (!r.detail.empty()) {
            json.text("detail", r.detail);
        }
        line.json = json.finish();
        return line;
    }
    // Here seconds go to oneDecimal without first being rounded to milliseconds.
    line.text = r.host + " redial " + oneDecimal(r.seconds) + " s -> " + outcomeName(r.outcome);
    if (r.check) line.text += " (" + r.proxy + " " + checkText(*r.check) + ")";
    else if (!r.detail.empty()) line.text += " (" + r.detail + ")";
    line.text += ", " + std::string(stateName(r.state)) + ", retry in " + oneDecimal(r.retrySeconds) + " s" +
                 liveText(r);
    return line;
}

}  // namespace

LogLine describeCheck(const CheckReport& r, LogFormat format) {
    LogLine line;
    // Every failed check is logged at warning, whether or not it withdrew the proxy.
    line.level = Level::warning;
    if (format == LogFormat::json) {
        FlatJson json(256);
        json.text("host", r.host)
            .text("proxy", r.proxy)
            .text("result", checkFailureName(r.result.failure))
            .integer("check_ms", checkMillis(r.result))
            .text("detail", r.result.detail)
            .integer("failures_in_a_row", r.failuresInARow)
            .integer("failures", r.failures)
            .boolean("withdrawn", r.withdrawn);
        line.json = json.finish();
        return line;
    }
    line.text = r.host + " check of " + r.proxy + " -> " + checkText(r.result) + ", " +
                std::to_string(r.failuresInARow) + " of " + std::to_string(r.failures) + " failed in a row" +
                (r.withdrawn ? ": withdrawn, redialling" : "");
    return line;
}

LogLine describeRedial(const RedialReport& report, LogFormat format) {
    // Both ip and repeat outcomes carry an address, so both take the withIp form.
    const bool gotIp = report.outcome == Outcome::ip || report.outcome == Outcome::repeat;
    return gotIp ? withIp(report, format) : withoutIp(report, format);
}

}  // namespace dialpool
