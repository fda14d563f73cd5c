/*
 * Drives a hiredis asynchronous context from an Asio io_context and turns hiredis replies into
 * RedisValue trees. attachToLoop installs hooks that hiredis calls to ask for read or write
 * readiness; each hook sets a want flag and arms at most one pending async_wait per direction on a
 * shared Watch. When a wait completes, the matching redisAsyncHandle call runs and the wait is
 * rearmed while still wanted. The cleanup hook frees the heap holder, marks the Watch dead and
 * cancels its waits, so completions still queued return without touching the context.
 */
#include "hiredis_glue.h"

#include <asio/posix/stream_descriptor.hpp>

#include <hiredis/async.h>
#include <hiredis/hiredis.h>

#include <memory>

namespace dialpool {

namespace {

// hiredis' event hooks on the loop: waits on the socket through a
// stream_descriptor that never owns the fd (hiredis closes it).
struct Watch {
    Watch(asio::io_context& io, int fd, redisAsyncContext* ac) : descriptor(io, fd), ac(ac) {}
    asio::posix::stream_descriptor descriptor;
    redisAsyncContext* ac;
    // Cleared by the cleanup hook; a completion still queued checks it before using ac.
    bool alive = true;
    bool wantRead = false, wantWrite = false;
    bool readArmed = false, writeArmed = false;
};
using WatchPtr = std::shared_ptr<Watch>;

void armRead(const WatchPtr& w) {
    if (!w->alive || !w->wantRead || w->readArmed) return;
    w->readArmed = true;
    // The handler's copy of w keeps the Watch alive after cleanup deletes the holder, until this
    // last completion has run.
    w->descriptor.async_wait(asio::posix::stream_descriptor::wait_read, [w](const asio::error_code& ec) {
        w->readArmed = false;
        if (!w->alive || ec) return;
        redisAsyncHandleRead(w->ac);  // may free the context (and end w->alive)
        armRead(w);
    });
}

void armWrite(const WatchPtr& w) {
    if (!w->alive || !w->wantWrite || w->writeArmed) return;
    w->writeArmed = true;
    w->descriptor.async_wait(asio::posix::stream_descriptor::wait_write, [w](const asio::error_code& ec) {
        w->writeArmed = false;
        if (!w->alive || ec) return;
        redisAsyncHandleWrite(w->ac);
        armWrite(w);
    });
}

WatchPtr& watchOf(void* privdata) { return *static_cast<WatchPtr*>(privdata); }

}  // namespace

void attachToLoop(asio::io_context& io, redisAsyncContext* ac) {
    auto* holder = new WatchPtr(std::make_shared<Watch>(io, ac->c.fd, ac));
    ac->ev.data = holder;
    ac->ev.addRead = [](void* p) {
        watchOf(p)->wantRead = true;
        armRead(watchOf(p));
    };
    // A wait already pending is not cancelled: it still completes, runs one handle call, and is
    // then not rearmed.
    ac->ev.delRead = [](void* p) { watchOf(p)->wantRead = false; };
    ac->ev.addWrite = [](void* p) {
        watchOf(p)->wantWrite = true;
        armWrite(watchOf(p));
    };
    ac->ev.delWrite = [](void* p) { watchOf(p)->wantWrite = false; };
    ac->ev.cleanup = [](void* p) {
        // Copied before the holder is deleted, so the Watch lives on for the lines below and for
        // any queued completion.
        WatchPtr w = watchOf(p);
        delete static_cast<WatchPtr*>(p);
        w->alive = false;
        asio::error_code ignored;
        w->descriptor.cancel(ignored);
        // Gives the fd back unclosed, so the descriptor's destruction leaves it to hiredis.
        w->descriptor.release();
    };
}

// Reply types not listed map to nil; the string, integer and elements are copied whatever the
// type, elements recursively.
RedisValue toRedisValue(const redisReply* r) {
    RedisValue v;
    switch (r->type) {
    case REDIS_REPLY_STRING: v.type = RedisValue::Type::string; break;
    case REDIS_REPLY_STATUS: v.type = RedisValue::Type::status; break;
    case REDIS_REPLY_ERROR: v.type = RedisValue::Type::error; break;
    case REDIS_REPLY_INTEGER: v.type = RedisValue::Type::integer; break;
    case REDIS_REPLY_ARRAY: v.type = RedisValue::Type::array; break;
    default: v.type = RedisValue::Type::nil; break;
    }
    if (r->str) v.str.assign(r->str, r->len);
    v.integer = r->integer;
    for (std::size_t i = 0; i < r->elements; ++i) v.elements.push_back(toRedisValue(r->element[i]));
    return v;
}

}  // namespace dialpool
