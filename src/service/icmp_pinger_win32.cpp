#include "service/icmp_pinger_win32.h"

#include <winsock2.h>
#include <windows.h>
#include <iphlpapi.h>
#include <icmpapi.h>

#include <vector>

#include "base/handle_win32.h"

namespace dial {

namespace {

struct IcmpHandleTraits {
    using Value = HANDLE;
    static Value invalid() { return INVALID_HANDLE_VALUE; }
    static void close(Value h) { IcmpCloseHandle(h); }
};
using UniqueIcmpHandle = UniqueHandle<IcmpHandleTraits>;

// A dotted IPv4 address is used as it is; any other name is resolved and
// its first address taken. False when there is no address.
bool resolveIpv4(const std::string& host, IPAddr& address) {
    if (host.empty()) return false;
    unsigned long dotted = inet_addr(host.c_str());
    if (dotted != INADDR_NONE || host == "255.255.255.255") {
        address = dotted;
        return true;
    }
    const hostent* entry = gethostbyname(host.c_str());
    if (!entry || entry->h_addrtype != AF_INET || entry->h_length != 4 ||
        !entry->h_addr_list || !entry->h_addr_list[0])
        return false;
    address = *reinterpret_cast<const IPAddr*>(entry->h_addr_list[0]);
    return true;
}

}  // namespace

long IcmpPinger::ping(const std::string& host, unsigned timeoutMs) {
    IPAddr address = 0;
    if (!resolveIpv4(host, address)) return -1;

    UniqueIcmpHandle icmp(IcmpCreateFile());
    if (!icmp) return -1;

    // Room for one reply, its (empty) data and an ICMP error's worth of
    // extra bytes.
    std::vector<unsigned char> replyBuffer(sizeof(ICMP_ECHO_REPLY) + 8 + 64);
    char noPayload = 0;
    DWORD replies = IcmpSendEcho(icmp.get(), address, &noPayload, 0, nullptr, replyBuffer.data(),
                                 static_cast<DWORD>(replyBuffer.size()), timeoutMs);
    if (replies == 0) return -1;
    const auto* reply = reinterpret_cast<const ICMP_ECHO_REPLY*>(replyBuffer.data());
    if (reply->Status != IP_SUCCESS) return -1;
    return static_cast<long>(reply->RoundTripTime);
}

}  // namespace dial
