// The TCP service's two handlers: a client entering, and a request that
// redials, checks the node hosts, looks up the new IP and replies.
#pragma once

#include <string>
#include <string_view>

#include "base/window_fields.h"
#include "dial/clock.h"
#include "dial/command_runner.h"
#include "dial/dial_operations.h"
#include "service/node_hosts.h"
#include "service/service_ports.h"

namespace dial {

struct ClientServiceContext {
    WindowFields& fields;
    DialStamps& stamps;
    NodeHostState& hosts;
    CommandRunner& runner;
    Clock& clock;
    Pinger& pinger;
    NodeLogClient& nodeLog;
    ReplySender& sender;
    std::string host1;  // the configured node hosts
    std::string host2;
    unsigned codePage;  // of the program's text, for the node log's answer
};

// clientAddress := address, time1 := now. Nothing else.
void onClientEntered(ClientServiceContext& context, std::string_view address);

// One full service cycle for the client at `address`, whose data arrived
// (the bytes themselves do not matter). Sends exactly one reply.
void handleClientRequest(ClientServiceContext& context, std::string_view address);

}  // namespace dial
