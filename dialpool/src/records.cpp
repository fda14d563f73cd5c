/*
 * Writes and reads the stored forms of host records, redial events and IP sightings. The writers
 * build flat JSON through FlatJson with a fixed key order. The readers parse with nlohmann::json
 * without exceptions and copy each key through FieldReader, which keeps a field's default when the
 * key is missing, has another type or is out of the field's range. Sightings are plain text: whole
 * UNIX milliseconds, a space, then the host name.
 */
#include "records.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "flat_json.h"

namespace dialpool {

namespace {

// Field readers that keep the default for a missing or mistyped field.
class FieldReader {
public:
    // Only a reference is kept, so the reader must not outlive the parsed object.
    explicit FieldReader(const nlohmann::json& object) : object_(object) {}
    void text(const char* key, std::string& out) const {
        auto it = object_.find(key);
        if (it != object_.end() && it->is_string()) out = it->get<std::string>();
    }
    void number(const char* key, double& out) const {
        auto it = object_.find(key);
        if (it != object_.end() && it->is_number()) out = it->get<double>();
    }
    // A value is taken only if it fits Int. For a uint16_t port, 70000 is dropped and the default
    // stays, and so is -1. A float is truncated first, so 3.9 gives 3.
    template <typename Int>
    void integer(const char* key, Int& out) const {
        auto it = object_.find(key);
        if (it == object_.end()) return;
        if (it->is_number_unsigned()) {
            const auto v = it->get<std::uint64_t>();
            if (v <= static_cast<std::uint64_t>(std::numeric_limits<Int>::max())) out = static_cast<Int>(v);
        } else if (it->is_number_integer()) {
            const auto v = it->get<std::int64_t>();
            if (v >= static_cast<std::int64_t>(std::numeric_limits<Int>::min()) &&
                (v < 0 || static_cast<std::uint64_t>(v) <= static_cast<std::uint64_t>(std::numeric_limits<Int>::max())))
                out = static_cast<Int>(v);
        } else if (it->is_number_float()) {
            // As another writer may give a whole number.
            const double v = std::trunc(it->get<double>());
            // The upper bound is exclusive because max converted to double rounds up for 64-bit
            // types, and casting that back would overflow.
            if (v >= static_cast<double>(std::numeric_limits<Int>::min()) &&
                v < static_cast<double>(std::numeric_limits<Int>::max()))
                out = static_cast<Int>(v);
        }
    }

private:
    const nlohmann::json& object_;
};

}  // namespace

// withoutAddress drops only address and port; every other key is always written.
std::string recordJson(const HostRecord& r, RecordFields fields) {
    FlatJson json(448);
    json.text("name", r.name);
    if (fields == RecordFields::all) json.text("address", r.address).integer("port", r.port);
    return json.integer("proxy_port", r.proxyPort)
        .text("state", r.state)
        .text("ip", r.ip)
        .text("region", r.region)
        .text("proxy", r.proxy)
        .number("published", r.published)
        .number("last_redial", r.lastRedial)
        .integer("elapsed_ms", r.elapsedMs)
        .integer("redials", r.redials)
        .integer("failures", r.failures)
        .integer("repeats", r.repeats)
        .text("owner", r.owner)
        .number("checked", r.checked)
        .integer("check_ms", r.checkMs)
        .text("check", r.check)
        .finish();
}

std::optional<HostRecord> parseRecord(std::string_view text) {
    // With exceptions off, bad text gives a discarded value rather than an object, so it returns
    // nullopt.
    const auto object = nlohmann::json::parse(text, nullptr, false);
    if (!object.is_object()) return std::nullopt;
    const FieldReader field(object);
    HostRecord r;
    field.text("name", r.name);
    field.text("address", r.address);
    field.integer("port", r.port);
    field.integer("proxy_port", r.proxyPort);
    field.text("state", r.state);
    field.text("ip", r.ip);
    field.text("region", r.region);
    field.text("proxy", r.proxy);
    field.number("published", r.published);
    field.number("last_redial", r.lastRedial);
    field.integer("elapsed_ms", r.elapsedMs);
    field.integer("redials", r.redials);
    field.integer("failures", r.failures);
    field.integer("repeats", r.repeats);
    field.text("owner", r.owner);
    field.number("checked", r.checked);
    field.integer("check_ms", r.checkMs);
    field.text("check", r.check);
    return r;
}

std::string eventJson(const RedialEvent& e) {
    return FlatJson(128)
        .number("t", e.t)
        .text("host", e.host)
        .number("seconds", e.seconds)
        .text("outcome", e.outcome)
        .text("ip", e.ip)
        .finish();
}

std::optional<RedialEvent> parseEvent(std::string_view text) {
    const auto object = nlohmann::json::parse(text, nullptr, false);
    if (!object.is_object()) return std::nullopt;
    auto t = object.find("t");
    // Unlike a record, an event without a numeric "t" is refused as a whole.
    if (t == object.end() || !t->is_number()) return std::nullopt;
    const FieldReader field(object);
    RedialEvent e;
    e.t = t->get<double>();
    field.text("host", e.host);
    field.number("seconds", e.seconds);
    field.text("outcome", e.outcome);
    field.text("ip", e.ip);
    return e;
}

std::string unixMillisText(double unixSeconds) {
    // Truncates toward zero: 1.2345 s gives "1234".
    return std::to_string(static_cast<long long>(unixSeconds * 1000));
}

std::string sightingText(const Sighting& s) { return unixMillisText(s.unixSeconds) + " " + s.host; }

std::optional<Sighting> parseSighting(std::string_view text) {
    const std::size_t space = text.find(' ');
    const std::string_view ms = text.substr(0, space);
    long long value = 0;
    auto [end, ec] = std::from_chars(ms.data(), ms.data() + ms.size(), value);
    if (ec != std::errc() || end != ms.data() + ms.size() || ms.empty()) return std::nullopt;
    Sighting s;
    s.unixSeconds = value / 1000.0;
    if (space != std::string_view::npos) s.host = std::string(text.substr(space + 1));
    return s;
}

}  // namespace dialpool
