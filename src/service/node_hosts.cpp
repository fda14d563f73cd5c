/*
 * Probes the node host in use with one ICMP echo, and fails over to the other host when it does
 * not answer. The choice is kept in NodeHostState between calls. A status changes only for a host
 * probed in this call. Both status labels and the host in use are shown at the end.
 */
#include "service/node_hosts.h"

namespace dial {

namespace {

constexpr char kLabel1[] = "1\xA3\xBA";  // 1：
constexpr char kLabel2[] = "2\xA3\xBA";  // 2：

bool answers(Pinger& pinger, const std::string& host) {
    // -1 is the pinger's only failure value, so a 0 ms round trip still counts as an answer.
    return pinger.ping(host, kProbeTimeoutMs) != -1;
}

}  // namespace

void checkNodeHosts(NodeHostState& state, WindowFields& fields, Pinger& pinger,
                    const std::string& host1, const std::string& host2) {
    state.primaryHost = host1;
    state.secondaryHost = host2;
    // The first call starts on host 1.
    if (state.currentHost.empty()) state.currentHost = state.primaryHost;

    // The references are bound before currentHost changes, so they keep naming the host that was
    // in use on entry.
    const bool usingHost1 = state.currentHost == state.primaryHost;
    std::string& usedStatus = usingHost1 ? state.host1Status : state.host2Status;
    std::string& otherStatus = usingHost1 ? state.host2Status : state.host1Status;
    const std::string& usedHost = usingHost1 ? state.primaryHost : state.secondaryHost;
    const std::string& otherHost = usingHost1 ? state.secondaryHost : state.primaryHost;

    if (answers(pinger, state.currentHost)) {
        // A host that answers is up, also after a double outage; otherwise
        // both statuses would stay down while the host in use is fine.
        usedStatus = kStatusUp;
    } else {
        usedStatus = kStatusDown;
        // If the other host answers, it stays the host in use.
        state.currentHost = otherHost;
        if (answers(pinger, state.currentHost)) {
            otherStatus = kStatusUp;
        } else {
            otherStatus = kStatusDown;
            // When neither host answers, the code returns to the host that was in use, so the next
            // cycle probes that host first.
            state.currentHost = usedHost;
        }
    }

    fields.setCaption(Field::host1StatusLabel, kLabel1 + state.host1Status);
    fields.setCaption(Field::host2StatusLabel, kLabel2 + state.host2Status);
    fields.setText(Field::hostInUse, state.currentHost);
}

}  // namespace dial
