#include "records.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <type_traits>

#include <nlohmann/json.hpp>

namespace dialpool {

namespace {

// Records and events are written on every redial, so they are written
// field by field rather than through a JSON tree (bench/record_bench.cpp
// measures both). Text beyond plain ASCII goes through the library, which
// escapes it and replaces invalid UTF-8.
void appendJson(std::string& out, std::string_view text) {
    bool plain = true;
    for (unsigned char c : text)
        if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') {
            plain = false;
            break;
        }
    if (!plain) {
        out += nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        return;
    }
    out += '"';
    out += text;
    out += '"';
}

// As the library writes a double: shortest round trip, ".0" when whole.
void appendJson(std::string& out, double value) {
    if (!std::isfinite(value)) {
        out += "null";
        return;
    }
    char buf[32];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
    std::string_view text(buf, static_cast<std::size_t>(end - buf));
    out += text;
    if (text.find_first_of(".e") == std::string_view::npos) out += ".0";
}

template <typename Int>
void appendInt(std::string& out, Int value) {
    char buf[24];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
    out.append(buf, end);
}

class FlatJson {
public:
    explicit FlatJson(std::size_t capacity) {
        out_.reserve(capacity);
        out_ += '{';
    }
    FlatJson& text(std::string_view key, std::string_view value) {
        name(key);
        appendJson(out_, value);
        return *this;
    }
    FlatJson& number(std::string_view key, double value) {
        name(key);
        appendJson(out_, value);
        return *this;
    }
    template <typename Int>
    FlatJson& integer(std::string_view key, Int value) {
        name(key);
        appendInt(out_, value);
        return *this;
    }
    std::string finish() {
        out_ += '}';
        return std::move(out_);
    }

private:
    void name(std::string_view key) {
        if (out_.size() > 1) out_ += ',';
        out_ += '"';
        out_ += key;
        out_ += "\":";
    }
    std::string out_;
};

// Field readers that keep the default for a missing or mistyped field.
class FieldReader {
public:
    explicit FieldReader(const nlohmann::json& object) : object_(object) {}
    void text(const char* key, std::string& out) const {
        auto it = object_.find(key);
        if (it != object_.end() && it->is_string()) out = it->get<std::string>();
    }
    void number(const char* key, double& out) const {
        auto it = object_.find(key);
        if (it != object_.end() && it->is_number()) out = it->get<double>();
    }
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
            if (v >= static_cast<double>(std::numeric_limits<Int>::min()) &&
                v < static_cast<double>(std::numeric_limits<Int>::max()))
                out = static_cast<Int>(v);
        }
    }

private:
    const nlohmann::json& object_;
};

}  // namespace

std::string recordJson(const HostRecord& r) {
    return FlatJson(384)
        .text("name", r.name)
        .text("address", r.address)
        .integer("port", r.port)
        .integer("proxy_port", r.proxyPort)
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
        .finish();
}

std::optional<HostRecord> parseRecord(std::string_view text) {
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
