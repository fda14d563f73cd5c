// What a connection sends before anything else: the URL's credentials and
// its database. Used by the loop's links, the API's blocking connections
// and the connections to sentinels alike.
#pragma once

#include <optional>

#include "fleet.h"
#include "redis_types.h"

namespace dialpool {

// AUTH with the URL's user and password; none without a password. Sentinels
// that ask for a password are given the data nodes' one; a sentinel without
// one answers it with an error that is of no account.
std::optional<RedisCommand> authCommand(const RedisUrl& url);

// To a data node: AUTH, then SELECT unless the database is 0.
Pipeline handshakeCommands(const RedisUrl& url);

}  // namespace dialpool
