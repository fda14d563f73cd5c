/*
 * Finds the Redis master through Sentinel on an asio loop, and follows its moves. RedisExchange is
 * a self-owning one-shot: it holds a shared_ptr to itself until its done callback has run. Its
 * deadline, hiredis' connect and disconnect callbacks, its last reply and cancel() all lead to
 * finish(), and only the first of them takes effect. MasterLocator::find walks order_ one sentinel
 * at a time, starting each next exchange from the previous exchange's callback and gathering every
 * failure into one message. follow() keeps a Watch subscribed to one sentinel, moving round the
 * list with a growing pause; masterSeen and sawMaster share one mutex-guarded record across
 * threads.
 */
#include "master_locator.h"

#include <asio/post.hpp>

#include <hiredis/async.h>
#include <hiredis/hiredis.h>

#include <mutex>

#include "hiredis_glue.h"
#include "redis_handshake.h"
#include "sentinel.h"

namespace dialpool {

namespace {

// A sentinel that takes longer than this to connect and answer is passed
// over for the next; on loopback or a LAN an answer takes a millisecond.
constexpr auto kAskLimit = std::chrono::milliseconds(1000);
// A Watch whose SUBSCRIBE is not confirmed within this time drops that sentinel and moves on to
// the next.
constexpr auto kSubscribeLimit = std::chrono::seconds(2);
// The pause before the next watch attempt starts here, doubles after each failure and is capped at
// kLastRewatch: 0.5, 1, 2, 4, 8, 10, 10 s. A confirmed subscription resets it.
constexpr double kFirstRewatch = 0.5;  // s
constexpr double kLastRewatch = 10;    // s
// Sent in SUBSCRIBE, and also compared with the channel of each incoming message to choose its
// parser.
const std::string kSwitchChannel = "+switch-master";
const std::string kPromotedChannel = "+promoted-slave";

// An empty errstr means hiredis gave no reason, so the caller's fallback text is used.
std::string errorText(const redisAsyncContext* ac, const char* otherwise) {
    return ac->errstr[0] ? std::string(ac->errstr) : std::string(otherwise);
}

// Passes each argument as a pointer and length pair, so arguments may hold any bytes, including
// spaces. A null fn leaves the reply unhandled, as the Watch does for AUTH.
void sendArgv(redisAsyncContext* ac, redisCallbackFn* fn, const RedisCommand& command) {
    std::vector<const char*> argv;
    std::vector<std::size_t> lens;
    for (const std::string& a : command) {
        argv.push_back(a.data());
        lens.push_back(a.size());
    }
    redisAsyncCommandArgv(ac, fn, nullptr, static_cast<int>(argv.size()), argv.data(), lens.data());
}

}  // namespace

// -- the master seen, across threads ---------------------------------------------

namespace {
// Read and written from any thread; every access goes through seenMutex.
std::mutex seenMutex;
MasterSeen seen;
}  // namespace

// Returns a copy taken under the lock, so address and moves always belong to the same moment.
MasterSeen masterSeen() {
    std::lock_guard<std::mutex> lock(seenMutex);
    return seen;
}

void sawMaster(const HostPort& address) {
    std::lock_guard<std::mutex> lock(seenMutex);
    // Seeing the same address again changes nothing, so moves counts only changes. The first
    // sighting after an empty record counts as 1.
    if (seen.address && *seen.address == address) return;
    seen.address = address;
    ++seen.moves;
}

// -- one exchange ---------------------------------------------------------------

RedisExchange::RedisExchange(asio::io_context& io, Done done) : io_(io), done_(std::move(done)), deadline_(io) {}

// data is cleared before freeing, so any callback hiredis runs during the free finds null and
// returns.
RedisExchange::~RedisExchange() {
    if (ac_) {
        ac_->data = nullptr;
        redisAsyncFree(ac_);
    }
}

// The constructor is private, so every exchange comes from here with self_ set. self_ keeps the
// exchange alive even if the caller drops its pointer.
std::shared_ptr<RedisExchange> RedisExchange::start(asio::io_context& io, const HostPort& server,
                                                    std::vector<RedisCommand> commands,
                                                    std::chrono::milliseconds limit, Done done) {
    std::shared_ptr<RedisExchange> exchange(new RedisExchange(io, std::move(done)));
    exchange->self_ = exchange;
    // Runs after self_ is set, because begin may call finish at once, and finish moves self_ into
    // the posted task.
    exchange->begin(server, commands, limit);
    return exchange;
}

void RedisExchange::begin(const HostPort& server, const std::vector<RedisCommand>& commands,
                          std::chrono::milliseconds limit) {
    deadline_.expires_after(limit);
    // Holds only a weak pointer, so the timer never keeps the exchange alive. After finish()
    // cancels the timer, ec is set and the handler returns.
    deadline_.async_wait([weak = weak_from_this(), limit](const asio::error_code& ec) {
        auto exchange = weak.lock();
        if (ec || !exchange) return;
        exchange->finish(false, "no answer within " + std::to_string(limit.count()) + " ms");
    });
    redisAsyncContext* ac = redisAsyncConnect(server.host.c_str(), server.port);
    // Fails before ac_ is set, so finish has no context to free; done is still posted with the
    // reason.
    if (!ac) return finish(false, "out of memory");
    if (ac->err) {
        std::string why = ac->errstr;
        redisAsyncFree(ac);
        return finish(false, why);
    }
    ac_ = ac;
    // The back-link used by the static callbacks; clearing it detaches them from this exchange.
    ac->data = this;
    attachToLoop(io_, ac);
    // hiredis frees the context itself after either callback.
    redisAsyncSetConnectCallback(ac, [](const redisAsyncContext* c, int status) {
        auto* exchange = static_cast<RedisExchange*>(c->data);
        if (!exchange || status == REDIS_OK) return;
        // hiredis frees the context after this callback, so ac_ is cleared to keep finish() from
        // freeing it a second time.
        exchange->ac_ = nullptr;
        exchange->finish(false, errorText(c, "cannot connect"));
    });
    redisAsyncSetDisconnectCallback(ac, [](const redisAsyncContext* c, int status) {
        auto* exchange = static_cast<RedisExchange*>(c->data);
        if (!exchange) return;
        exchange->ac_ = nullptr;
        exchange->finish(false, status == REDIS_OK ? "closed before answering" : errorText(c, "connection lost"));
    });
    // Each command yields one reply. With AUTH plus the master query, expected_ is 2 and replied
    // finishes on the second reply.
    expected_ = commands.size();
    for (const RedisCommand& command : commands) sendArgv(ac, &RedisExchange::replied, command);
}

void RedisExchange::replied(redisAsyncContext* ac, void* reply, void*) {
    auto* exchange = static_cast<RedisExchange*>(ac->data);
    // A null reply means there is no answer to record; the disconnect callback is left to report
    // why.
    if (!exchange || !reply) return;
    exchange->replies_.push_back(toRedisValue(static_cast<redisReply*>(reply)));
    if (exchange->replies_.size() < exchange->expected_) return;
    // Closed once this callback returns; hiredis frees the context.
    ac->data = nullptr;
    exchange->ac_ = nullptr;
    redisAsyncDisconnect(ac);
    exchange->finish(true, "");
}

void RedisExchange::finish(bool answered, const std::string& why) {
    // Only the first call counts; the deadline, a connection failure, the last reply and cancel()
    // may all race to call it.
    if (finished_) return;
    finished_ = true;
    deadline_.cancel();
    // A non-null ac_ means hiredis still owns a live context that nothing else will free.
    if (ac_) {
        redisAsyncContext* ac = ac_;
        ac_ = nullptr;
        ac->data = nullptr;
        redisAsyncFree(ac);
    }
    // Outside hiredis' callbacks: `done` may open the next connection.
    asio::post(io_, [self = std::move(self_), answered, why] {
        if (self->done_) self->done_(answered ? &self->replies_ : nullptr, why);
    });
}

void RedisExchange::cancel() {
    // done_ is cleared before finish, so the posted task finds it empty and the caller is never
    // called back.
    done_ = nullptr;
    finish(false, "cancelled");
}

// -- the subscription to +switch-master -----------------------------------------

class MasterLocator::Watch {
public:
    // url_ is a reference to the locator's url; the Watch lives in the locator's watch_, so it
    // never outlives it.
    Watch(asio::io_context& io, const RedisUrl& url, Moved moved)
        : io_(io), url_(url), moved_(std::move(moved)), retry_(io), confirm_(io) {}

    // The timer handlers capture this but check ec before touching it. Cancelling here makes them
    // return without using the destroyed object.
    ~Watch() { close(); }

    void start() { connect(); }

private:
    void connect() {
        const HostPort& sentinel = url_.sentinels[index_];
        redisAsyncContext* ac = redisAsyncConnect(sentinel.host.c_str(), sentinel.port);
        // Any failure to start goes to later(), which moves on to the next sentinel after the
        // current pause.
        if (!ac) return later();
        if (ac->err) {
            redisAsyncFree(ac);
            return later();
        }
        ac_ = ac;
        ac->data = this;
        attachToLoop(io_, ac);
        redisAsyncSetConnectCallback(ac, [](const redisAsyncContext* c, int status) {
            auto* watch = static_cast<Watch*>(c->data);
            if (!watch || status == REDIS_OK) return;
            watch->ac_ = nullptr;
            watch->later();
        });
        redisAsyncSetDisconnectCallback(ac, [](const redisAsyncContext* c, int) {
            auto* watch = static_cast<Watch*>(c->data);
            if (!watch) return;
            watch->ac_ = nullptr;
            watch->later();
        });
        // A refused AUTH shows as SUBSCRIBE refused, which closes the
        // connection; AUTH's own answer is of no account.
        if (auto auth = authCommand(url_)) sendArgv(ac, nullptr, *auth);
        // Both channels go in one SUBSCRIBE; the server confirms each one with its own "subscribe"
        // push.
        sendArgv(ac, &Watch::pushed, {"SUBSCRIBE", kSwitchChannel, kPromotedChannel});
        // Only a still-open connection without a confirmation is dropped; a closed one has already
        // gone through later().
        confirm_.expires_after(kSubscribeLimit);
        confirm_.async_wait([this](const asio::error_code& ec) {
            if (ec || subscribed_ || !ac_) return;
            close();
            later();
        });
    }

    static void pushed(redisAsyncContext* ac, void* reply, void*) {
        auto* watch = static_cast<Watch*>(ac->data);
        if (!watch || !reply) return;
        const RedisValue push = toRedisValue(static_cast<redisReply*>(reply));
        // A push is [kind, channel, payload]; anything shorter or not an array is ignored.
        if (push.type != RedisValue::Type::array || push.elements.size() < 3) return;
        const std::string& kind = push.elements[0].str;
        if (kind == "subscribe") {
            watch->subscribed_ = true;
            // A confirmed subscription resets the back-off, so the next loss waits only 0.5 s.
            watch->delay_ = kFirstRewatch;
            watch->confirm_.cancel();
        } else if (kind == "message") {
            const std::string& channel = push.elements[1].str;
            auto master = channel == kSwitchChannel ? readSwitchMaster(push.elements[2].str, watch->url_.master)
                          : channel == kPromotedChannel ? readPromotedSlave(push.elements[2].str, watch->url_.master)
                                                        : std::nullopt;
            // A payload that yields no address is dropped without any call.
            if (!master) return;
            const std::string how = channel + " from sentinel " + hostPortText(watch->url_.sentinels[watch->index_]);
            // Posted so that moved runs outside the hiredis callback; the capture copies moved_
            // and the address.
            asio::post(watch->io_, [moved = watch->moved_, to = *master, how] { moved(to, how); });
        }
    }

    // The next sentinel, after a pause that grows while none will have us.
    void later() {
        subscribed_ = false;
        confirm_.cancel();
        // Round robin: with three sentinels, index_ goes 0, 1, 2, 0.
        index_ = (index_ + 1) % url_.sentinels.size();
        const double wait = delay_;
        // The current pause is used now and the doubled one is stored for next time, e.g. wait 2 s
        // and store 4 s.
        delay_ = std::min(delay_ * 2, kLastRewatch);
        retry_.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::duration<double>(wait)));
        retry_.async_wait([this](const asio::error_code& ec) {
            // An error means close() or a new expires_after cancelled the wait, so no reconnect
            // happens.
            if (!ec) connect();
        });
    }

    void close() {
        retry_.cancel();
        confirm_.cancel();
        // Unlinks before freeing, as RedisExchange does, so the disconnect callback cannot call
        // later() again.
        if (ac_) {
            redisAsyncContext* ac = ac_;
            ac_ = nullptr;
            ac->data = nullptr;
            redisAsyncFree(ac);
        }
    }

    asio::io_context& io_;
    const RedisUrl& url_;
    Moved moved_;
    asio::steady_timer retry_;
    asio::steady_timer confirm_;
    redisAsyncContext* ac_ = nullptr;
    // Index into url_.sentinels of the sentinel being watched or tried next.
    std::size_t index_ = 0;
    bool subscribed_ = false;
    // Seconds to wait before the next attempt.
    double delay_ = kFirstRewatch;
};

// -- the locator ----------------------------------------------------------------

MasterLocator::MasterLocator(asio::io_context& io, RedisUrl url)
    : io_(io), url_(std::move(url)), order_(url_.sentinels) {}

MasterLocator::~MasterLocator() { stop(); }

void MasterLocator::find(Found done) {
    // Any find under way is cancelled, so its callback never runs; the new search starts again at
    // order_[0].
    cancel();
    found_ = std::move(done);
    asking_ = 0;
    failures_.clear();
    askNext();
}

void MasterLocator::cancel() {
    found_ = nullptr;
    // Clears the exchange's done, so a reply still in flight never reaches askNext.
    if (exchange_) exchange_->cancel();
    exchange_.reset();
}

void MasterLocator::askNext() {
    // Every sentinel has been tried; done gets nullopt and all the gathered failures.
    if (asking_ >= order_.size()) {
        // found_ is moved out before the call, so done may start a new find without it being
        // overwritten.
        Found done = std::move(found_);
        found_ = nullptr;
        exchange_.reset();
        if (done) done(std::nullopt, "no sentinel named the master " + url_.master + ": " + failures_);
        return;
    }
    // Copied, so the lambda holds its own address for the failure text.
    const HostPort sentinel = order_[asking_];
    std::vector<RedisCommand> commands;
    // Sent only when authCommand yields a command, so an exchange gets either one reply or two.
    if (auto auth = authCommand(url_)) commands.push_back(*auth);
    commands.push_back(masterAddrCommand(url_.master));
    exchange_ = RedisExchange::start(
        io_, sentinel, std::move(commands), kAskLimit,
        [this, sentinel](std::vector<RedisValue>* replies, const std::string& why) {
            std::string wrong = why;
            if (replies) {
                // The answer to get-master-addr-by-name is the last one; a
                // refused AUTH shows there as NOAUTH.
                MasterAnswer answer = readMasterAddr(replies->back(), url_.master);
                if (answer.master) {
                    // The index of the sentinel that named the master goes to preferSentinel.
                    preferSentinel(order_, asking_);
                    Found done = std::move(found_);
                    found_ = nullptr;
                    exchange_.reset();
                    if (done) done(answer.master, "");
                    return;
                }
                wrong = answer.wrong;
                const RedisValue& last = replies->back();
                // With two replies, AUTH was sent and its own error text from the front reply is
                // quoted. With one, the sentinel wants a password the URL lacks.
                if (last.type == RedisValue::Type::error && last.str.rfind("NOAUTH", 0) == 0)
                    wrong = replies->size() == 2 ? "refused the password of the redis URL (" + replies->front().str + ")"
                                                 : "asks for a password and the redis URL has none";
            }
            // Failures are joined with "; ", e.g. "a:26379: x; b:26379: y".
            failures_ += (failures_.empty() ? "" : "; ") + hostPortText(sentinel) + ": " + wrong;
            ++asking_;
            // Not real recursion: askNext only starts an exchange, and the next call comes from
            // its posted callback.
            askNext();
        });
}

void MasterLocator::follow(Moved moved) {
    // Replacing watch_ destroys any previous Watch, which closes its connection and timers.
    watch_ = std::make_unique<Watch>(io_, url_, std::move(moved));
    watch_->start();
}

void MasterLocator::stop() {
    cancel();
    watch_.reset();
}

}  // namespace dialpool
