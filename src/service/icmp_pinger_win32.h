// ICMP echo through the platform's ICMP helper (IcmpSendEcho).
#pragma once

#include <string>

#include "service/service_ports.h"

namespace dial {

// Needs Winsock started (for resolving names other than dotted addresses).
class IcmpPinger : public Pinger {
public:
    long ping(const std::string& host, unsigned timeoutMs) override;
};

}  // namespace dial
