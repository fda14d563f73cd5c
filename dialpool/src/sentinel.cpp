/*
 * Interprets what sentinels and data nodes say, without doing any I/O. It builds the master lookup
 * command and turns its reply and ROLE replies into an address or a reason. It also reads failover
 * event text, spots refused writes and reorders the sentinel list. Ports count only as whole
 * decimal text from 1 to 65535, and each reader returns no address rather than a partial one.
 */
#include "sentinel.h"

#include <algorithm>
#include <charconv>

namespace dialpool {

namespace {

bool readPort(std::string_view text, std::uint16_t& port) {
    unsigned value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole text must be digits: "6379x" stops early and fails the end check, while "0" or
    // "70000" fail the range.
    if (ec != std::errc() || end != text.data() + text.size() || value < 1 || value > 65535) return false;
    port = static_cast<std::uint16_t>(value);
    return true;
}

bool isText(const RedisValue& v) { return v.type == RedisValue::Type::string || v.type == RedisValue::Type::status; }

std::vector<std::string_view> words(std::string_view text) {
    std::vector<std::string_view> out;
    while (!text.empty()) {
        // Splits on spaces only, skipping runs of them; tabs stay inside words.
        std::size_t start = text.find_first_not_of(' ');
        if (start == std::string_view::npos) break;
        text.remove_prefix(start);
        std::size_t end = text.find(' ');
        out.push_back(text.substr(0, end));
        if (end == std::string_view::npos) break;
        text.remove_prefix(end);
    }
    return out;
}

}  // namespace

RedisCommand masterAddrCommand(const std::string& master) {
    return {"SENTINEL", "get-master-addr-by-name", master};
}

MasterAnswer readMasterAddr(const RedisValue& reply, const std::string& master) {
    using Type = RedisValue::Type;
    if (reply.type == Type::nil) return {std::nullopt, "it does not monitor a master named " + master};
    if (reply.type == Type::error) return {std::nullopt, "it answered " + reply.str};
    if (reply.type == Type::array && reply.elements.size() == 2 && isText(reply.elements[0]) &&
        isText(reply.elements[1]) && !reply.elements[0].str.empty()) {
        HostPort address{reply.elements[0].str, 0};
        if (readPort(reply.elements[1].str, address.port)) return {address, ""};
    }
    return {std::nullopt, "its answer is not an address"};
}

std::string notMasterBecause(const RedisValue& reply) {
    using Type = RedisValue::Type;
    if (reply.type == Type::error) return "ROLE failed: " + reply.str;
    if (reply.type != Type::array || reply.elements.empty() || !isText(reply.elements[0]))
        return "its answer to ROLE is not a role";
    const std::string& role = reply.elements[0].str;
    if (role == "master") return "";
    if (role == "slave" || role == "replica") {
        // The second and third elements are host and port; a port sent as an integer is printed
        // with to_string.
        if (reply.elements.size() >= 3 && isText(reply.elements[1]))
            return "it is a replica of " + reply.elements[1].str + ":" +
                   (isText(reply.elements[2]) ? reply.elements[2].str : std::to_string(reply.elements[2].integer));
        return "it is a replica";
    }
    if (role == "sentinel") return "it is a sentinel, not a data node";
    return "its role is " + role;
}

std::optional<HostPort> readSwitchMaster(std::string_view message, const std::string& master) {
    const std::vector<std::string_view> w = words(message);
    // The words are master name, old host, old port, new host and new port, so the new address is
    // the fourth and fifth.
    if (w.size() != 5 || w[0] != master || w[3].empty()) return std::nullopt;
    HostPort address{std::string(w[3]), 0};
    if (!readPort(w[4], address.port)) return std::nullopt;
    return address;
}

std::optional<HostPort> readPromotedSlave(std::string_view message, const std::string& master) {
    const std::vector<std::string_view> w = words(message);
    // Of the eight words, the third and fourth are the promoted replica's host and port, and the
    // sixth must name the master.
    if (w.size() != 8 || w[0] != "slave" || w[4] != "@" || w[5] != master || w[2].empty()) return std::nullopt;
    HostPort address{std::string(w[2]), 0};
    if (!readPort(w[3], address.port)) return std::nullopt;
    return address;
}

bool isReadOnlyError(std::string_view error) {
    // Plain: "READONLY You can't write ...". From a script, the error is
    // wrapped: "ERR Error running script ...: -READONLY You can't ...".
    return error.rfind("READONLY ", 0) == 0 || error.find("-READONLY ") != std::string_view::npos;
}

void preferSentinel(std::vector<HostPort>& order, std::size_t answered) {
    // Moves only the answering sentinel to the front: A B C D with answered 2 becomes C A B D. An
    // index of 0 or past the end leaves the order as it is.
    if (answered == 0 || answered >= order.size()) return;
    std::rotate(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(answered),
                order.begin() + static_cast<std::ptrdiff_t>(answered) + 1);
}

}  // namespace dialpool
