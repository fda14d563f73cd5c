// Host, port and path of a URL. A URL without a scheme counts as http.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace dial {

// Which labels of the host: all as the URL has them, or its base domain.
enum class HostLabels { all, baseDomainOnly };
// Whether ":port" stays on the host.
enum class HostForm { withoutPort, withPort };

// The host in lower case. Supplying `labelDepth` (0 included) selects the
// depth form, which keeps labels counted from the right.
std::string urlHost(std::string_view url, HostLabels labels = HostLabels::all,
                    HostForm form = HostForm::withoutPort,
                    std::optional<int> labelDepth = std::nullopt);

// The port after the host's last colon, else 443 for https and 80 otherwise.
int urlPort(std::string_view url);

// The path and query as the URL spells them; "/" when there is none.
std::string urlPath(std::string_view url);

}  // namespace dial
