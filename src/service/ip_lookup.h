// The public IP and region, asked of node host 1 after each redial.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/window_fields.h"
#include "service/service_ports.h"
#include "text/text.h"

namespace dial {

// UTF-8 bytes (up to the first NUL) to text in codePage (GBK); characters it
// lacks become the platform's default character.
std::string decodeUtf8ToGbk(std::string_view utf8, unsigned codePage);

// The node-log query on node host 1, port 8081.
std::string nodeLogUrl(std::string_view host1);

struct NodeLogAnswer {
    std::string ip;
    std::string region;
};

// Parses a decoded node-log response ("IP：" ip "，" … "地区：" region …).
// Empty when the response does not have that shape.
std::optional<NodeLogAnswer> parseNodeLog(std::string_view response);

// Queries the node log and shows the response, the IP and the region.
// False when the response is empty or cannot be parsed; then only
// queryResponse changes.
bool lookupPublicIp(WindowFields& fields, NodeLogClient& client,
                    const std::string& host1, unsigned codePage);

}  // namespace dial
