// Which of the two node hosts answers, with failover between them.
#pragma once

#include <string>

#include "app/program_state.h"
#include "app/window_fields.h"
#include "service/service_ports.h"

namespace dial {

// The build's configured node hosts; host 1 also serves the node log.
inline const char* const kNodeHost1 = DIALSERVER_NODE_HOST_1;
inline const char* const kNodeHost2 = DIALSERVER_NODE_HOST_2;

inline constexpr unsigned kProbeTimeoutMs = 1000;
inline constexpr char kStatusUp[] = "\xD5\xFD\xB3\xA3";    // 正常
inline constexpr char kStatusDown[] = "\xB5\xF4\xCF\xDF";  // 掉线

// Probes the host in use, fails over to the other one when it does not
// answer, and shows both statuses and the host in use.
void checkNodeHosts(ProgramState& state, WindowFields& fields, Pinger& pinger,
                    const std::string& host1 = kNodeHost1,
                    const std::string& host2 = kNodeHost2);

}  // namespace dial
