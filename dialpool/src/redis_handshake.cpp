/*
 * Builds the commands a fresh connection sends first, in this order: AUTH from the URL's
 * credentials, then SELECT for any non-zero database.
 */
#include "redis_handshake.h"

namespace dialpool {

std::optional<RedisCommand> authCommand(const RedisUrl& url) {
    if (url.password.empty()) return std::nullopt;
    // With no user, the one-argument AUTH form is used.
    if (url.user.empty()) return RedisCommand{"AUTH", url.password};
    return RedisCommand{"AUTH", url.user, url.password};
}

Pipeline handshakeCommands(const RedisUrl& url) {
    Pipeline commands;
    if (auto auth = authCommand(url)) commands.push_back(std::move(*auth));
    if (url.db != 0) commands.push_back({"SELECT", std::to_string(url.db)});
    return commands;
}

}  // namespace dialpool
