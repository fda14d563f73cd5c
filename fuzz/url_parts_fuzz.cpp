// urlHost, urlPort and urlPath: the host is a lower-case piece of the URL,
// the path is its tail from the first slash after the host, the port comes
// from the host's last colon. Well-formed URLs built from the input must
// come apart into exactly the parts they were built from.
#include "fuzz_support.h"
#include "http/url_parts.h"
#include "text/text.h"

namespace {

// The bytes before the first ":" on a character boundary.
std::string beforeColon(std::string_view host) {
    const long colon = fuzz::naiveFind(host, ":");
    return std::string(colon == -1 ? host : host.substr(0, colon - 1));
}

bool isHostByte(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '.' || c == '-';
}

void checkAnyUrl(std::string_view url, bool baseDomainOnly, std::optional<int> depth) {
    const dial::HostLabels labels =
        baseDomainOnly ? dial::HostLabels::baseDomainOnly : dial::HostLabels::all;
    const std::string host = dial::urlHost(url, labels, dial::HostForm::withoutPort, depth);
    const std::string hostWithPort = dial::urlHost(url, labels, dial::HostForm::withPort, depth);
    FUZZ_CHECK(fuzz::lowerAscii(host) == host);
    FUZZ_CHECK(fuzz::lowerAscii(hostWithPort) == hostWithPort);
    FUZZ_CHECK(host == beforeColon(hostWithPort));
    if (baseDomainOnly || depth) return;

    // The default form cuts the host out of the lower-cased URL, up to a slash.
    const std::string lowerUrl = fuzz::lowerAscii(url);
    FUZZ_CHECK(lowerUrl.find(hostWithPort) != std::string::npos);
    FUZZ_CHECK(fuzz::naiveFind(hostWithPort, "/") == -1);
    FUZZ_CHECK(fuzz::naiveFind(host, ":") == -1);

    const std::string path = dial::urlPath(url);
    FUZZ_CHECK(!path.empty() && path[0] == '/');
    const long hostAt = fuzz::naiveFind(url, host, 1, true);
    const long firstSlash = fuzz::naiveFind(url, "/", hostAt == -1 ? 1 : hostAt);
    if (firstSlash == -1) {
        FUZZ_CHECK(path == "/");
    } else {
        FUZZ_CHECK(path == url.substr(firstSlash - 1));
    }

    const std::vector<char> boundary = fuzz::boundaries(hostWithPort);
    std::size_t lastColon = std::string::npos;
    for (std::size_t i = 0; i < hostWithPort.size(); ++i)
        if (boundary[i] && hostWithPort[i] == ':') lastColon = i;
    const int port = dial::urlPort(url);
    if (lastColon != std::string::npos) {
        FUZZ_CHECK(port == static_cast<int>(dial::textToInteger(
                               std::string_view(hostWithPort).substr(lastColon + 1))));
    } else {
        FUZZ_CHECK(port == (lowerUrl.compare(0, 5, "https") == 0 ? 443 : 80));
    }
}

// scheme + host [":" digits] ["/" path]. The host holds a dot, which no
// scheme holds, so it is first found where it was put.
void checkBuiltUrl(std::uint8_t schemeIndex, bool withColon, std::string_view hostPart,
                   std::string_view portDigits, std::string_view pathPart) {
    static const char* const kSchemes[] = {"", "http://", "https://", "HTTP://", "HTTPS://"};
    if (hostPart.empty() || hostPart.find('.') == std::string_view::npos) return;
    for (char c : hostPart)
        if (!isHostByte(c)) return;
    if (portDigits.size() > 5) return;
    for (char c : portDigits)
        if (c < '0' || c > '9') return;
    const std::string scheme = kSchemes[schemeIndex % 5];
    const std::string path = pathPart.empty() ? "" : "/" + std::string(pathPart);
    // Without a scheme, "http://" anywhere in the URL starts the host.
    if (scheme.empty() && fuzz::lowerAscii(path).find("http://") != std::string::npos) return;

    const std::string portText = withColon ? ":" + std::string(portDigits) : "";
    const std::string url = scheme + std::string(hostPart) + portText + path;
    const std::string host = fuzz::lowerAscii(hostPart);
    int port = fuzz::lowerAscii(url).compare(0, 5, "https") == 0 ? 443 : 80;
    if (withColon) port = portDigits.empty() ? 0 : std::stoi(std::string(portDigits));

    FUZZ_CHECK(dial::urlHost(url) == host);
    FUZZ_CHECK(dial::urlHost(url, dial::HostLabels::all, dial::HostForm::withPort) ==
               host + portText);
    FUZZ_CHECK(dial::urlPort(url) == port);
    FUZZ_CHECK(dial::urlPath(url) == (path.empty() ? "/" : path));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Input input(data, size);
    const std::uint8_t flags = input.byte();
    const auto depthByte = static_cast<std::int8_t>(input.byte());
    const bool baseDomainOnly = flags & 1;
    const std::optional<int> depth =
        flags & 2 ? std::optional<int>(depthByte) : std::nullopt;

    if (flags & 4) {
        const std::uint8_t schemeIndex = input.byte();
        const std::string_view hostPart = input.field();
        const std::string_view portDigits = input.field();
        const std::string_view pathPart = input.rest();
        checkBuiltUrl(schemeIndex, flags & 8, hostPart, portDigits, pathPart);
        return 0;
    }
    checkAnyUrl(input.rest(), baseDomainOnly, depth);
    return 0;
}
