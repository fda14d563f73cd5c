// hiredis in this program's terms: an asynchronous context driven by the
// Asio loop, and replies as RedisValue.
#pragma once

#include <asio/io_context.hpp>

#include "redis_types.h"

struct redisAsyncContext;
struct redisReply;

namespace dialpool {

// Sets the context's event hooks so that the loop reads and writes its
// socket (never owning the fd: hiredis closes it).
void attachToLoop(asio::io_context& io, redisAsyncContext* ac);

RedisValue toRedisValue(const redisReply* reply);

}  // namespace dialpool
