// The body of POST /ban: {"proxy":"IP:port"}, as crawlers send it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace dialpool {

// The proxy as the pool writes it ("1.2.3.4:3128"), or nullopt when the body
// is not a JSON object whose "proxy" is a string naming an IPv4 address and a
// port 1..65535. The proxy URL a crawler used is taken too: a scheme in
// front ("http://") and a "/" after the port are dropped.
std::optional<std::string> parseBanBody(std::string_view body);

}  // namespace dialpool
