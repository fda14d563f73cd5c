#include "redis_link.h"

#include <asio/post.hpp>
#include <asio/posix/stream_descriptor.hpp>

#include <hiredis/async.h>
#include <hiredis/hiredis.h>

#include "redis_errors.h"

#include <charconv>
#include <memory>


namespace dialpool {

namespace {

constexpr double kFirstRetry = 0.5;   // s
constexpr double kLastRetry = 10;     // s
constexpr auto kNoAnswer = std::chrono::seconds(5);
constexpr auto kStopGrace = std::chrono::seconds(2);

// hiredis' event hooks on the loop: waits on the socket through a
// stream_descriptor that never owns the fd (hiredis closes it).
struct Watch {
    Watch(asio::io_context& io, int fd, redisAsyncContext* ac) : descriptor(io, fd), ac(ac) {}
    asio::posix::stream_descriptor descriptor;
    redisAsyncContext* ac;
    bool alive = true;
    bool wantRead = false, wantWrite = false;
    bool readArmed = false, writeArmed = false;
};
using WatchPtr = std::shared_ptr<Watch>;

void armRead(const WatchPtr& w) {
    if (!w->alive || !w->wantRead || w->readArmed) return;
    w->readArmed = true;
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

void attach(asio::io_context& io, redisAsyncContext* ac) {
    auto* holder = new WatchPtr(std::make_shared<Watch>(io, ac->c.fd, ac));
    ac->ev.data = holder;
    ac->ev.addRead = [](void* p) {
        watchOf(p)->wantRead = true;
        armRead(watchOf(p));
    };
    ac->ev.delRead = [](void* p) { watchOf(p)->wantRead = false; };
    ac->ev.addWrite = [](void* p) {
        watchOf(p)->wantWrite = true;
        armWrite(watchOf(p));
    };
    ac->ev.delWrite = [](void* p) { watchOf(p)->wantWrite = false; };
    ac->ev.cleanup = [](void* p) {
        WatchPtr w = watchOf(p);
        delete static_cast<WatchPtr*>(p);
        w->alive = false;
        asio::error_code ignored;
        w->descriptor.cancel(ignored);
        w->descriptor.release();
    };
}

RedisValue convert(const redisReply* r) {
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
    for (std::size_t i = 0; i < r->elements; ++i) v.elements.push_back(convert(r->element[i]));
    return v;
}

RedisLink* linkOf(const redisAsyncContext* ac) { return static_cast<RedisLink*>(ac->data); }

void appendLength(std::string& out, char kind, std::size_t n) {
    char digits[24];
    auto [end, ec] = std::to_chars(digits, digits + sizeof digits, n);
    out += kind;
    out.append(digits, end);
    out += "\r\n";
}

}  // namespace

struct RedisLink::Batch {
    RedisLink* link = nullptr;
    std::vector<std::string> commands;  // their names, for error replies
    std::vector<RedisValue> replies;
    std::size_t remaining = 0;
    bool ok = true;
    PipelineDone done;
};

RedisLink::RedisLink(asio::io_context& io, RedisUrl url)
    : io_(io), url_(std::move(url)), retry_(io), watchdog_(io), stopDeadline_(io) {}

RedisLink::~RedisLink() {
    stopping_ = true;
    onDown = nullptr;
    if (ac_) {
        redisAsyncContext* ac = ac_;
        ac_ = nullptr;
        ac->data = nullptr;
        redisAsyncFree(ac);
    }
}

void RedisLink::start() { connect(); }

void RedisLink::connect() {
    handshakeError_.clear();
    redisAsyncContext* ac = redisAsyncConnect(url_.host.c_str(), url_.port);
    if (!ac) return lost("out of memory");
    if (ac->err) {
        std::string why = ac->errstr;
        redisAsyncFree(ac);
        return lost(why);
    }
    ac_ = ac;
    ac->data = this;
    attach(io_, ac);
    redisAsyncSetConnectCallback(ac, [](const redisAsyncContext* c, int status) {
        if (RedisLink* link = linkOf(c)) link->connected(status, c->errstr);
    });
    redisAsyncSetDisconnectCallback(ac, [](const redisAsyncContext* c, int status) {
        if (RedisLink* link = linkOf(c)) link->disconnected(status, c->errstr);
    });

    std::vector<RedisCommand> handshake;
    if (!url_.password.empty()) {
        if (url_.user.empty()) handshake.push_back({"AUTH", url_.password});
        else handshake.push_back({"AUTH", url_.user, url_.password});
    }
    if (url_.db != 0) handshake.push_back({"SELECT", std::to_string(url_.db)});
    handshake.push_back({"PING"});
    watch();
    send(std::move(handshake), [this, ac](bool ok, std::vector<RedisValue>& replies) {
        if (ac_ != ac) return;
        // The first error is the cause: after a refused AUTH the later
        // commands only say NOAUTH.
        for (const RedisValue& r : replies)
            if (r.type == RedisValue::Type::error && handshakeError_.empty()) {
                handshakeError_ = handshakeErrorText(r.str, !url_.password.empty());
                ok = false;
            }
        if (!ok) {
            redisAsyncDisconnect(ac);
            return;
        }
        backoff_ = kFirstRetry;
        up_ = true;
        if (onUp) onUp();
    });
}

void RedisLink::connected(int status, const char* error) {
    if (status != REDIS_OK) lost(error && *error ? error : "cannot connect");  // hiredis frees it next
}

void RedisLink::disconnected(int status, const char* error) {
    if (!handshakeError_.empty()) lost(handshakeError_);
    else lost(status == REDIS_OK ? "closed" : (error && *error ? error : "connection lost"));
    handshakeError_.clear();
}

void RedisLink::lost(const std::string& why) {
    if (ac_) ac_->data = nullptr;
    ac_ = nullptr;
    up_ = false;
    sent_.clear();
    watchdog_.cancel();
    if (stopping_) {
        if (!closedReported_) {
            closedReported_ = true;
            stopDeadline_.cancel();
            if (onClosed) asio::post(io_, onClosed);
        }
        return;
    }
    double wait = backoff_;
    backoff_ = std::min(backoff_ * 2, kLastRetry);
    retry_.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(wait)));
    retry_.async_wait([this](const asio::error_code& ec) {
        if (!ec && !stopping_) connect();
    });
    if (onDown) onDown(why, wait);
}

// A server that takes the connection but stops answering is dropped.
void RedisLink::watch() {
    watchdog_.expires_after(std::chrono::seconds(1));
    watchdog_.async_wait([this](const asio::error_code& ec) {
        if (ec || !ac_) return;
        if (!sent_.empty() && std::chrono::steady_clock::now() - sent_.front() > kNoAnswer) {
            redisAsyncContext* ac = ac_;
            ac_->data = nullptr;  // the callbacks below must not come back here
            redisAsyncFree(ac);
            ac_ = nullptr;
            lost("no answer for 5 s");
            return;
        }
        watch();
    });
}

void RedisLink::stop() {
    stopping_ = true;
    retry_.cancel();
    watchdog_.cancel();
    if (!ac_) {
        if (!closedReported_) {
            closedReported_ = true;
            if (onClosed) asio::post(io_, onClosed);
        }
        return;
    }
    redisAsyncDisconnect(ac_);
    stopDeadline_.expires_after(kStopGrace);
    stopDeadline_.async_wait([this](const asio::error_code& ec) {
        if (ec || !ac_) return;
        redisAsyncContext* ac = ac_;
        ac_->data = nullptr;
        redisAsyncFree(ac);
        ac_ = nullptr;
        lost("closed");
    });
}

void RedisLink::replied(redisAsyncContext*, void* reply, void* privdata) {
    auto* batch = static_cast<Batch*>(privdata);
    if (!reply) batch->ok = false;
    else batch->replies.push_back(convert(static_cast<redisReply*>(reply)));
    if (--batch->remaining > 0) return;
    RedisLink* link = batch->link;
    if (!link->sent_.empty()) link->sent_.pop_front();
    // The caller runs outside hiredis, on the loop's next turn.
    std::shared_ptr<Batch> owned(batch);
    asio::post(link->io_, [owned] {
        RedisLink* link = owned->link;
        if (link->onErrorReply)
            for (std::size_t k = 0; k < owned->replies.size() && k < owned->commands.size(); ++k)
                if (owned->replies[k].type == RedisValue::Type::error)
                    link->onErrorReply(owned->commands[k], owned->replies[k].str);
        owned->done(owned->ok, owned->replies);
    });
}

void RedisLink::subscribe(const std::string& channel, SkipMessage skip, std::function<void(RedisValue&)> onPush) {
    onPush_ = std::move(onPush);
    skip_ = std::move(skip);
    if (!ac_) return;
    const char* argv[] = {"SUBSCRIBE", channel.data()};
    const std::size_t lens[] = {9, channel.size()};
    redisAsyncCommandArgv(ac_, &RedisLink::pushed, nullptr, 2, argv, lens);
}

void RedisLink::pushed(redisAsyncContext* ac, void* reply, void* /*privdata*/) {
    RedisLink* link = linkOf(ac);
    if (!link || !reply || !link->onPush_) return;
    // Dropped here, before any copy: a controller hears its own changes
    // too, two per redial.
    const auto* r = static_cast<const redisReply*>(reply);
    if (link->skip_ && r->type == REDIS_REPLY_ARRAY && r->elements == 3 &&
        r->element[2]->type == REDIS_REPLY_STRING &&
        link->skip_(std::string_view(r->element[2]->str, r->element[2]->len)))
        return;
    auto value = std::make_shared<RedisValue>(convert(static_cast<redisReply*>(reply)));
    asio::post(link->io_, [link, value] {
        if (link->onPush_) link->onPush_(*value);
    });
}

// A command as the server reads it, an array of bulk strings, written at
// its final size: hiredis' own formatting grows its buffer piece by piece.
void appendCommand(std::string& out, const RedisCommand& command) {
    std::size_t size = 16;
    for (const std::string& arg : command) size += arg.size() + 16;
    out.reserve(out.size() + size);
    appendLength(out, '*', command.size());
    for (const std::string& arg : command) {
        appendLength(out, '$', arg.size());
        out += arg;
        out += "\r\n";
    }
}

void RedisLink::pipeline(std::vector<RedisCommand> commands, PipelineDone done) {
    if (!up_) commands.clear();
    send(std::move(commands), std::move(done));
}

void RedisLink::send(std::vector<RedisCommand> commands, PipelineDone done) {
    auto* batch = new Batch;
    batch->link = this;
    batch->done = std::move(done);
    if (!ac_ || commands.empty()) {
        batch->ok = false;
        std::shared_ptr<Batch> owned(batch);
        asio::post(io_, [owned] { owned->done(owned->ok, owned->replies); });
        return;
    }
    ++roundTrips_;
    batch->remaining = commands.size();
    std::size_t issued = 0;
    if (onErrorReply) {
        batch->commands.reserve(commands.size());
        for (const RedisCommand& command : commands) batch->commands.push_back(commandLabel(command));
    }
    for (const RedisCommand& command : commands) {
        wire_.clear();
        appendCommand(wire_, command);
        if (redisAsyncFormattedCommand(ac_, &RedisLink::replied, batch, wire_.data(), wire_.size()) != REDIS_OK) break;
        ++issued;
    }
    if (issued < commands.size()) {
        // Refused by a context that is closing: the issued ones still get
        // their (failed) callbacks; the rest are counted off here.
        batch->ok = false;
        batch->remaining -= commands.size() - issued;
        if (batch->remaining == 0) {
            std::shared_ptr<Batch> owned(batch);
            asio::post(io_, [owned] { owned->done(owned->ok, owned->replies); });
        }
        return;
    }
    sent_.push_back(std::chrono::steady_clock::now());
}

}  // namespace dialpool
