// parseBanBody (dialpool's POST /ban): any body gives nothing or one proxy
// as the pool writes it, the same again when sent back; a "proxy" string
// wrapped in a body is read as a plain pattern of the accepted forms says.
#include <nlohmann/json.hpp>

#include <regex>

#include "ban_body.h"
#include "fuzz_support.h"

namespace {

// IP:port as the pool writes it: a dotted quad without leading zeros and a
// port 1..65535 without them.
bool canonical(const std::string& proxy) {
    static const std::regex form(
        R"(((25[0-5]|2[0-4][0-9]|1[0-9][0-9]|[1-9]?[0-9])\.){3}(25[0-5]|2[0-4][0-9]|1[0-9][0-9]|[1-9]?[0-9]):[1-9][0-9]{0,4})");
    if (!std::regex_match(proxy, form)) return false;
    return std::stol(proxy.substr(proxy.rfind(':') + 1)) <= 65535;
}

// The accepted forms of the "proxy" string, as one pattern.
std::optional<std::string> reference(const std::string& text) {
    static const std::regex form(
        R"((?:[A-Za-z0-9+.\-]+://)?((?:(?:25[0-5]|2[0-4][0-9]|1[0-9][0-9]|[1-9]?[0-9])\.){3})"
        R"((?:25[0-5]|2[0-4][0-9]|1[0-9][0-9]|[1-9]?[0-9])):([0-9]{1,5})/?)");
    std::smatch m;
    if (!std::regex_match(text, m, form)) return std::nullopt;
    const long port = std::stol(m[2].str());
    if (port < 1 || port > 65535) return std::nullopt;
    return m[1].str() + ":" + std::to_string(port);
}

std::string bodyWith(const std::string& proxy) { return nlohmann::json{{"proxy", proxy}}.dump(); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Input input(data, size);
    const bool wrap = input.byte() & 1;
    const std::string text(input.rest());

    std::string body = text;
    if (wrap) {
        try {
            body = bodyWith(text);
        } catch (const nlohmann::json::type_error&) {
            return 0;  // not UTF-8: no JSON body can carry it
        }
    }
    const std::optional<std::string> proxy = dialpool::parseBanBody(body);
    if (proxy) {
        FUZZ_CHECK(canonical(*proxy));
        FUZZ_CHECK(dialpool::parseBanBody(bodyWith(*proxy)) == proxy);
    }
    // The pattern's matching is slow on long texts; a proxy is short.
    if (wrap && text.size() <= 128) FUZZ_CHECK(proxy == reference(text));
    return 0;
}
