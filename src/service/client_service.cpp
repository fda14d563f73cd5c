#include "service/client_service.h"

#include "dial/dial_operations.h"
#include "dial/time_texts.h"
#include "service/ip_lookup.h"

namespace dial {

namespace {

constexpr std::string_view kComma = "\xA3\xAC";  // ，
constexpr std::string_view kBothHostsDown =
    "\xA3\xAC\xB2\xE9\xD1\xAF\xB3\xAC\xCA\xB1" "1\xA3\xAC";  // ，查询超时1，
constexpr std::string_view kEmptyAnswer =
    "\xA3\xAC\xB2\xE9\xD1\xAF\xB3\xAC\xCA\xB1" "2\xA3\xAC";  // ，查询超时2，

// Replies are made of the fields as they read when sending, and go to the
// address in clientAddress as it reads then.
void sendReply(ClientServiceContext& context, const std::string& reply) {
    context.sender.send(context.fields.readText(Field::clientAddress), reply);
}

}  // namespace

void onClientEntered(ClientServiceContext& context, std::string_view address) {
    context.fields.setText(Field::clientAddress, address);
    context.fields.setText(Field::time1, dateTimeText(context.clock.now()));
}

void handleClientRequest(ClientServiceContext& context, std::string_view address) {
    WindowFields& fields = context.fields;
    NodeHostState& hosts = context.hosts;

    // The client that asked gets the answer, not whoever connected last.
    fields.setText(Field::clientAddress, address);

    DialContext dial{fields, context.stamps, context.runner, context.clock};
    runRedial(dial, RedialTiming::dialOnly);

    checkNodeHosts(hosts, fields, context.pinger, context.host1, context.host2);
    if (hosts.host1Status == kStatusDown && hosts.host2Status == kStatusDown) {
        sendReply(context, fields.readText(Field::elapsed) + std::string(kBothHostsDown));
        return;
    }
    if (!lookupPublicIp(fields, context.nodeLog, hosts.primaryHost, context.codePage)) {
        sendReply(context, fields.readText(Field::elapsed) + std::string(kEmptyAnswer));
        return;
    }
    std::string reply = fields.readText(Field::elapsed);
    reply.append(kComma).append(fields.readText(Field::queryIp));
    reply.append(kComma).append(fields.readText(Field::region)).append(kComma);
    sendReply(context, reply);
}

}  // namespace dial
