#include "redis_link.h"

#include <asio/post.hpp>

#include <hiredis/async.h>
#include <hiredis/hiredis.h>

#include "redis_errors.h"

#include <charconv>
#include <cstring>
#include <memory>

#include "hiredis_glue.h"
#include "redis_handshake.h"
#include "redis_errors.h"
#include "sentinel.h"

namespace dialpool {

namespace {

constexpr double kFirstRetry = 0.5;   // s
constexpr double kLastRetry = 10;     // s
constexpr auto kNoAnswer = std::chrono::seconds(5);
constexpr auto kStopGrace = std::chrono::seconds(2);

RedisLink* linkOf(const redisAsyncContext* ac) { return static_cast<RedisLink*>(ac->data); }

char* writeLength(char* at, char kind, std::size_t n) {
    *at++ = kind;
    at = std::to_chars(at, at + 20, n).ptr;
    *at++ = '\r';
    *at++ = '\n';
    return at;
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
    : io_(io), url_(std::move(url)), retry_(io), watchdog_(io), stopDeadline_(io) {
    if (url_.viaSentinels()) locator_ = std::make_unique<MasterLocator>(io_, url_);
    else server_ = {url_.host, url_.port};
}

RedisLink::~RedisLink() {
    stopping_ = true;
    onDown = nullptr;
    locator_.reset();
    if (ac_) {
        redisAsyncContext* ac = ac_;
        ac_ = nullptr;
        ac->data = nullptr;
        redisAsyncFree(ac);
    }
}

void RedisLink::start() {
    if (locator_)
        locator_->follow([this](const HostPort& master, const std::string& how) { masterMoved(master, how); });
    connect();
}

// With sentinels, each attempt asks them where the master is, unless one
// has just announced it.
void RedisLink::connect() {
    if (stopping_ || ac_ || finding_) return;
    if (!locator_) return open(server_);
    if (movedTo_) {
        const HostPort master = std::move(*movedTo_);
        movedTo_.reset();
        return open(master);
    }
    finding_ = true;
    locator_->find([this](std::optional<HostPort> master, const std::string& why) {
        finding_ = false;
        if (!master) return lost(why);
        open(*master);
    });
}

void RedisLink::open(const HostPort& server) {
    handshakeError_.clear();
    server_ = server;
    redisAsyncContext* ac = redisAsyncConnect(server.host.c_str(), server.port);
    if (!ac) return lost("out of memory");
    if (ac->err) {
        std::string why = at(ac->errstr);
        redisAsyncFree(ac);
        return lost(why);
    }
    ac_ = ac;
    ++connection_;
    ac->data = this;
    attachToLoop(io_, ac);
    redisAsyncSetConnectCallback(ac, [](const redisAsyncContext* c, int status) {
        if (RedisLink* link = linkOf(c)) link->connected(status, c->errstr);
    });
    redisAsyncSetDisconnectCallback(ac, [](const redisAsyncContext* c, int status) {
        if (RedisLink* link = linkOf(c)) link->disconnected(status, c->errstr);
    });

    Pipeline handshake = handshakeCommands(url_);
    // What a sentinel names may be a replica by now (a failover under way,
    // a sentinel behind the others): only a master will do.
    handshake.push_back({locator_ ? "ROLE" : "PING"});
    watch();
    send(std::move(handshake), [this, ac](bool ok, std::vector<RedisValue>& replies) {
        if (ac_ != ac) return;
        // The first error is the cause: after a refused AUTH the later
        // commands only say NOAUTH.
        for (const RedisValue& r : replies)
            if (r.type == RedisValue::Type::error && handshakeError_.empty()) {
                handshakeError_ = at(handshakeErrorText(r.str, !url_.password.empty()));
                ok = false;
            }
        if (ok && locator_ && !replies.empty()) {
            const std::string because = notMasterBecause(replies.back());
            if (!because.empty()) {
                handshakeError_ = at("not the master of " + url_.master + ": " + because);
                ok = false;
            }
        }
        if (!ok) {
            redisAsyncDisconnect(ac);
            return;
        }
        backoff_ = kFirstRetry;
        up_ = true;
        if (locator_) sawMaster(server_);
        if (onUp) onUp();
    });
}

// Messages name the node when the sentinels chose it.
std::string RedisLink::at(const std::string& why) const {
    if (!locator_) return why;
    return "master " + url_.master + " at " + hostPortText(server_) + ": " + why;
}

void RedisLink::connected(int status, const char* error) {
    if (status != REDIS_OK) lost(at(error && *error ? error : "cannot connect"));  // hiredis frees it next
}

void RedisLink::disconnected(int status, const char* error) {
    if (!handshakeError_.empty()) lost(handshakeError_);
    else lost(at(status == REDIS_OK ? "closed" : (error && *error ? error : "connection lost")));
    handshakeError_.clear();
}

void RedisLink::lost(const std::string& why, std::optional<double> retryIn) {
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
    double wait = retryIn.value_or(backoff_);
    if (!retryIn) backoff_ = std::min(backoff_ * 2, kLastRetry);
    retry_.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(wait)));
    retry_.async_wait([this](const asio::error_code& ec) {
        if (!ec && !stopping_) connect();
    });
    if (onDown) onDown(why, wait);
}

void RedisLink::drop(const std::string& why, std::optional<double> retryIn) {
    if (ac_) {
        redisAsyncContext* ac = ac_;
        ac_->data = nullptr;  // the callbacks below must not come back here
        ac_ = nullptr;
        redisAsyncFree(ac);
    }
    lost(why, retryIn);
}

// A server that takes the connection but stops answering is dropped.
void RedisLink::watch() {
    watchdog_.expires_after(std::chrono::seconds(1));
    watchdog_.async_wait([this](const asio::error_code& ec) {
        if (ec || !ac_) return;
        if (!sent_.empty() && std::chrono::steady_clock::now() - sent_.front() > kNoAnswer)
            return drop(at("no answer for 5 s"), std::nullopt);
        watch();
    });
}

// The sentinels moved the master: a connection elsewhere is dropped and the
// new master tried at once; a wait for the next attempt is cut short. Each
// move is heard twice from a leader (promoted, then switched); the second
// finds the link there already.
void RedisLink::masterMoved(const HostPort& master, const std::string& how) {
    if (stopping_) return;
    sawMaster(master);
    if (ac_ && server_ == master) return;
    movedTo_ = master;
    const std::string why = "master " + url_.master + " moved to " + hostPortText(master) + " (" + how + ")";
    if (ac_) return drop(why, 0.0);
    if (finding_) {
        locator_->cancel();
        finding_ = false;
    }
    retry_.cancel();
    asio::post(io_, [this] { connect(); });
}

void RedisLink::stop() {
    stopping_ = true;
    retry_.cancel();
    watchdog_.cancel();
    if (locator_) locator_->stop();
    finding_ = false;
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
        drop("closed", std::nullopt);
    });
}

void RedisLink::replied(redisAsyncContext*, void* reply, void* privdata) {
    auto* batch = static_cast<Batch*>(privdata);
    if (!reply) batch->ok = false;
    else batch->replies.push_back(toRedisValue(static_cast<redisReply*>(reply)));
    RedisLink* link = batch->link;
    // A node the sentinels chose has become a replica: the writes it refuses
    // belong on the new master, which the next attempt asks them for.
    if (reply && link->locator_ && batch->replies.back().type == RedisValue::Type::error &&
        isReadOnlyError(batch->replies.back().str)) {
        asio::post(link->io_, [link, connection = link->connection_] {
            if (link->ac_ && link->connection_ == connection)
                link->drop(link->at("answered READONLY: it is a replica now"), std::nullopt);
        });
    }
    if (--batch->remaining > 0) return;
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

void RedisLink::unsubscribe() {
    if (!ac_) return;
    const char* argv[] = {"UNSUBSCRIBE"};
    const std::size_t lens[] = {11};
    redisAsyncCommandArgv(ac_, &RedisLink::pushed, nullptr, 1, argv, lens);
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
    auto value = std::make_shared<RedisValue>(toRedisValue(static_cast<redisReply*>(reply)));
    asio::post(link->io_, [link, value] {
        if (link->onPush_) link->onPush_(*value);
    });
}

// A command as the server reads it, an array of bulk strings, written at
// its final size: hiredis' own formatting grows its buffer piece by piece.
void appendCommand(std::string& out, const RedisCommand& command) {
    constexpr std::size_t kHead = 1 + 20 + 2;  // "$" digits "\r\n"
    std::size_t size = kHead;
    for (const std::string& arg : command) size += kHead + arg.size() + 2;
    const std::size_t start = out.size();
    out.resize(start + size);
    char* at = writeLength(out.data() + start, '*', command.size());
    for (const std::string& arg : command) {
        at = writeLength(at, '$', arg.size());
        std::memcpy(at, arg.data(), arg.size());
        at += arg.size();
        *at++ = '\r';
        *at++ = '\n';
    }
    out.resize(static_cast<std::size_t>(at - out.data()));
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
