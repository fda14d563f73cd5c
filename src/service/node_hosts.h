// Which of the two node hosts answers, with failover between them.
#pragma once

#include <string>

#include "base/window_fields.h"
#include "service/service_ports.h"

namespace dial {

// What the host check keeps from one cycle to the next. All start empty.
struct NodeHostState {
    std::string primaryHost;
    std::string secondaryHost;
    std::string currentHost;  // the host in use
    std::string host1Status;  // kStatusUp, kStatusDown or empty
    std::string host2Status;
};

inline constexpr unsigned kProbeTimeoutMs = 1000;
inline constexpr char kStatusUp[] = "\xD5\xFD\xB3\xA3";    // 正常
inline constexpr char kStatusDown[] = "\xB5\xF4\xCF\xDF";  // 掉线

// Probes the host in use, fails over to the other one when it does not
// answer, and shows both statuses and the host in use. host1 and host2 are
// the configured node hosts; host 1 also serves the node log.
void checkNodeHosts(NodeHostState& state, WindowFields& fields, Pinger& pinger,
                    const std::string& host1, const std::string& host2);

}  // namespace dial
