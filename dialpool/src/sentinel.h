// What Redis Sentinel and the data nodes say about where the master is:
// readers of their replies and events, and the order
// in which the sentinels are asked. Pure; the connections are elsewhere
// (master_locator.h on the loop, api_redis.cpp blocking).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fleet.h"
#include "redis_types.h"

namespace dialpool {

// SENTINEL get-master-addr-by-name MASTER
RedisCommand masterAddrCommand(const std::string& master);

struct MasterAnswer {
    std::optional<HostPort> master;
    std::string wrong;  // when no master: what the sentinel said instead
};
// The reply to masterAddrCommand: [IP, PORT], or nil when the sentinel
// does not monitor that name.
MasterAnswer readMasterAddr(const RedisValue& reply, const std::string& master);

// The reply to ROLE: "" for a master, else what the node is, in words
// ("a replica of 127.0.0.1:6380", "a sentinel", ...).
std::string notMasterBecause(const RedisValue& reply);

// A +switch-master message, "MASTER OLD_IP OLD_PORT NEW_IP NEW_PORT": the
// new address when it is about `master`.
std::optional<HostPort> readSwitchMaster(std::string_view message, const std::string& master);

// A +promoted-slave message, "slave IP:PORT IP PORT @ MASTER OLD_IP
// OLD_PORT": the replica the leader of a failover has just seen take the
// master's role; when it is about `master`, its address. The leader
// announces +switch-master only once the other replicas follow it, a second
// or more later; the other sentinels announce it when they learn of it.
std::optional<HostPort> readPromotedSlave(std::string_view message, const std::string& master);

// An error reply from a node that is a replica now: a write was refused
// (READONLY), also when a script ran it.
bool isReadOnlyError(std::string_view error);

// The sentinel that answered is asked first next time; the others keep
// their order.
void preferSentinel(std::vector<HostPort>& order, std::size_t answered);

}  // namespace dialpool
