/*
 * Splits a request target into a percent-decoded path and an ordered list of decoded query pairs.
 * parseTarget drops the scheme and authority of an absolute target and decodes the path with '+'
 * kept literal. It then cuts the query at '#', splits it on '&', and decodes each key and value
 * with '+' as a space. One broken escape anywhere fails the whole target.
 */
#include "http_target.h"

namespace dialpool {

namespace {

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::optional<std::string> percentDecode(std::string_view text, bool plusIsSpace) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t k = 0; k < text.size(); ++k) {
        const char c = text[k];
        if (c == '%') {
            // A '%' needs two more characters: in "a%4" (size 3) k is 1, and 1 + 2 reaches the
            // size, so the text is refused.
            if (k + 2 >= text.size()) return std::nullopt;
            const int hi = hexValue(text[k + 1]), lo = hexValue(text[k + 2]);
            if (hi < 0 || lo < 0) return std::nullopt;
            // "%41" gives 4 * 16 + 1 = 65, 'A'. A decoded "%2B" stays '+', since only a literal
            // '+' is turned into a space.
            out.push_back(static_cast<char>(hi * 16 + lo));
            k += 2;
        } else {
            out.push_back(plusIsSpace && c == '+' ? ' ' : c);
        }
    }
    return out;
}

std::optional<std::string> Target::param(std::string_view name) const {
    for (const auto& [key, value] : query)
        if (key == name) return value;
    return std::nullopt;
}

std::optional<Target> parseTarget(std::string_view target) {
    for (std::string_view scheme : {"http://", "https://"}) {
        if (target.substr(0, scheme.size()) != scheme) continue;
        const std::size_t slash = target.find('/', scheme.size());
        target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
        break;
    }
    const std::size_t mark = target.find('?');
    Target out;
    auto path = percentDecode(target.substr(0, mark), false);
    if (!path) return std::nullopt;
    out.path = std::move(*path);
    if (mark == std::string_view::npos) return out;
    std::string_view query = target.substr(mark + 1);
    const std::size_t hash = query.find('#');
    if (hash != std::string_view::npos) query = query.substr(0, hash);
    while (!query.empty()) {
        const std::size_t amp = query.find('&');
        const std::string_view pair = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        // Empty pieces from "a&&b" or a trailing '&' add no pair; "flag" without '=' gives the
        // value "".
        if (pair.empty()) continue;
        const std::size_t eq = pair.find('=');
        auto key = percentDecode(pair.substr(0, eq), true);
        auto value = percentDecode(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1), true);
        if (!key || !value) return std::nullopt;
        out.query.emplace_back(std::move(*key), std::move(*value));
    }
    return out;
}

}  // namespace dialpool
