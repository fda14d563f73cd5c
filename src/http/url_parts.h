// Host, port and path of a URL. A URL without a scheme counts as http.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace dial {

// The host in lower case. `baseDomainOnly` keeps its last labels;
// `keepPort` leaves ":port" on it. Supplying `labelDepth` (0 included)
// selects the depth form, which keeps labels counted from the right.
std::string urlHost(std::string_view url, bool baseDomainOnly = false,
                    bool keepPort = false,
                    std::optional<int> labelDepth = std::nullopt);

// The port after the host's last colon, else 443 for https and 80 otherwise.
int urlPort(std::string_view url);

// The path and query as the URL spells them; "/" when there is none.
std::string urlPath(std::string_view url);

}  // namespace dial
