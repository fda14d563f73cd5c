/*
 * Reads the body of POST /ban, which must be a JSON object whose "proxy" is a string, and reduces
 * that string to a canonical "IP:port". An optional scheme prefix and a trailing slash are
 * stripped.
 */
#include "ban_body.h"

#include <nlohmann/json.hpp>

#include "reply.h"

namespace dialpool {

namespace {

bool schemeChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
           c == '.';
}

// "IP:port" with the port written without leading zeros.
std::optional<std::string> canonicalProxy(std::string_view text) {
    const std::size_t sep = text.find("://");
    if (sep != std::string_view::npos) {
        // "://" with nothing before it is refused; a scheme, when present, holds only letters,
        // digits, '+', '-' and '.'.
        if (sep == 0) return std::nullopt;
        for (char c : text.substr(0, sep))
            if (!schemeChar(c)) return std::nullopt;
        text.remove_prefix(sep + 3);
    }
    if (!text.empty() && text.back() == '/') text.remove_suffix(1);
    const std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    const std::string_view ip = text.substr(0, colon);
    std::string_view digits = text.substr(colon + 1);
    // At most five digits, so the port sum cannot overflow before the range check.
    if (!isIpv4(ip) || digits.empty() || digits.size() > 5) return std::nullopt;
    unsigned port = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        port = port * 10 + static_cast<unsigned>(c - '0');
    }
    if (port < 1 || port > 65535) return std::nullopt;
    return std::string(ip) + ":" + std::to_string(port);
}

}  // namespace

std::optional<std::string> parseBanBody(std::string_view body) {
    // Parsed without exceptions, so bad JSON is a discarded value, not a throw.
    const nlohmann::json parsed = nlohmann::json::parse(body.begin(), body.end(), nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) return std::nullopt;
    const auto proxy = parsed.find("proxy");
    if (proxy == parsed.end() || !proxy->is_string()) return std::nullopt;
    return canonicalProxy(proxy->get_ref<const std::string&>());
}

}  // namespace dialpool
