// One flat JSON object written field by field, for what is written on
// every redial (records, events, log lines): a JSON tree costs several
// times more. Numbers come out as the JSON library writes them; text beyond
// plain ASCII goes through the library, which escapes it and replaces
// invalid UTF-8.
#pragma once

#include <charconv>
#include <cmath>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace dialpool {

class FlatJson {
public:
    explicit FlatJson(std::size_t capacity = 256) {
        out_.reserve(capacity);
        out_ += '{';
    }
    FlatJson& text(std::string_view key, std::string_view value) {
        name(key);
        appendText(out_, value);
        return *this;
    }
    FlatJson& number(std::string_view key, double value) {
        name(key);
        appendNumber(out_, value);
        return *this;
    }
    template <typename Int>
    FlatJson& integer(std::string_view key, Int value) {
        name(key);
        char buf[24];
        auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
        out_.append(buf, end);
        return *this;
    }
    FlatJson& boolean(std::string_view key, bool value) {
        name(key);
        out_ += value ? "true" : "false";
        return *this;
    }
    // `json` is already JSON (an object or array written elsewhere).
    FlatJson& raw(std::string_view key, std::string_view json) {
        name(key);
        out_ += json;
        return *this;
    }
    FlatJson& null(std::string_view key) {
        name(key);
        out_ += "null";
        return *this;
    }
    // An array of texts.
    template <typename Texts>
    FlatJson& texts(std::string_view key, const Texts& values) {
        name(key);
        out_ += '[';
        bool first = true;
        for (const auto& v : values) {
            if (!first) out_ += ',';
            first = false;
            appendText(out_, v);
        }
        out_ += ']';
        return *this;
    }
    std::string finish() {
        out_ += '}';
        return std::move(out_);
    }

    // As the library writes a string (quotes and backslashes escaped, UTF-8
    // kept); text the library would write otherwise (control characters,
    // invalid UTF-8) goes through it.
    static void appendText(std::string& out, std::string_view text) {
        // Most fields are printable ASCII without a quote or a backslash.
        std::size_t plain = 0;
        while (plain < text.size() && printable(static_cast<unsigned char>(text[plain]))) ++plain;
        if (plain == text.size()) {
            out += '"';
            out += text;
            out += '"';
            return;
        }
        if (!plainUtf8(text)) {
            out += nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
            return;
        }
        out += '"';
        std::size_t from = 0;
        for (std::size_t k = 0; k < text.size(); ++k)
            if (text[k] == '"' || text[k] == '\\') {
                out.append(text.data() + from, k - from);
                out += '\\';
                from = k;
            }
        out.append(text.data() + from, text.size() - from);
        out += '"';
    }
    static bool printable(unsigned char c) { return c >= 0x20 && c < 0x7f && c != '"' && c != '\\'; }
    // No control characters, and well-formed UTF-8 (no overlong forms, no
    // surrogates, nothing above U+10FFFF).
    static bool plainUtf8(std::string_view text) {
        const auto* p = reinterpret_cast<const unsigned char*>(text.data());
        const auto* end = p + text.size();
        while (p < end) {
            const unsigned char c = *p;
            if (c < 0x80) {
                if (c < 0x20) return false;
                ++p;
                continue;
            }
            int more;
            unsigned char low = 0x80, high = 0xBF;
            if (c >= 0xC2 && c <= 0xDF) more = 1;
            else if (c == 0xE0) more = 2, low = 0xA0;
            else if (c == 0xED) more = 2, high = 0x9F;
            else if (c >= 0xE1 && c <= 0xEF) more = 2;
            else if (c == 0xF0) more = 3, low = 0x90;
            else if (c >= 0xF1 && c <= 0xF3) more = 3;
            else if (c == 0xF4) more = 3, high = 0x8F;
            else return false;
            if (end - p <= more) return false;
            if (p[1] < low || p[1] > high) return false;
            for (int k = 2; k <= more; ++k)
                if (p[k] < 0x80 || p[k] > 0xBF) return false;
            p += more + 1;
        }
        return true;
    }
    // A UNIX time rounded to the millisecond (the log's `ts`), written as the
    // library writes that number (shortest form, ".0" when whole) without
    // its general routine.
    static void appendTime(std::string& out, double unixSeconds) {
        if (!std::isfinite(unixSeconds) || std::fabs(unixSeconds) >= 1e15) return appendNumber(out, unixSeconds);
        long long ms = std::llround(unixSeconds * 1000);
        if (ms < 0) {
            out += '-';
            ms = -ms;
        }
        char buf[32];
        char* at = std::to_chars(buf, buf + sizeof buf, ms / 1000).ptr;
        *at++ = '.';
        const int frac = static_cast<int>(ms % 1000);
        at[0] = static_cast<char>('0' + frac / 100);
        at[1] = static_cast<char>('0' + frac / 10 % 10);
        at[2] = static_cast<char>('0' + frac % 10);
        int digits = 3;
        while (digits > 1 && at[digits - 1] == '0') --digits;
        out.append(buf, static_cast<std::size_t>(at + digits - buf));
    }
    // Shortest round trip, ".0" when whole; null when not finite.
    static void appendNumber(std::string& out, double value) {
        if (!std::isfinite(value)) {
            out += "null";
            return;
        }
        char buf[32];
        auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
        const std::string_view written(buf, static_cast<std::size_t>(end - buf));
        out += written;
        if (written.find_first_of(".e") == std::string_view::npos) out += ".0";
    }

private:
    void name(std::string_view key) {
        char buf[64];
        std::size_t n = 0;
        if (out_.size() > 1) buf[n++] = ',';
        buf[n++] = '"';
        if (key.size() > sizeof buf - 4) {
            out_.append(buf, n);
            out_ += key;
            out_ += "\":";
            return;
        }
        std::memcpy(buf + n, key.data(), key.size());
        n += key.size();
        buf[n++] = '"';
        buf[n++] = ':';
        out_.append(buf, n);
    }
    std::string out_;
};

}  // namespace dialpool
