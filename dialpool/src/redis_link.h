// One asynchronous Redis connection driven by the controller's event loop:
// pipelines of commands, reconnects with backoff, a watchdog for a server
// that stops answering. With a sentinel:// URL it finds the master through
// the sentinels at every (re)connect, confirms it with ROLE, and moves by
// itself when the sentinels switch the master or the node answers READONLY.
#pragma once

#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fleet.h"
#include "master_locator.h"
#include "redis_types.h"

struct redisAsyncContext;

namespace dialpool {

// ok is false when the connection went away before every reply came.
using PipelineDone = std::function<void(bool ok, std::vector<RedisValue>& replies)>;

// `command` as the server reads it (an array of bulk strings), appended to `out`.
void appendCommand(std::string& out, const RedisCommand& command);

class RedisLink {
public:
    RedisLink(asio::io_context& io, RedisUrl url);
    ~RedisLink();
    RedisLink(const RedisLink&) = delete;
    RedisLink& operator=(const RedisLink&) = delete;

    std::function<void()> onUp;                                        // after AUTH/SELECT answered
    std::function<void(const std::string& why, double retryIn)> onDown;  // also for failed attempts
    std::function<void()> onClosed;                                    // after stop(), once
    // Each error reply of a pipeline, with the command's name, before its
    // caller hears of it.
    std::function<void(const std::string& command, const std::string& error)> onErrorReply;

    void start();
    // Lets the replies under way arrive, then closes; no more reconnects.
    void stop();

    bool up() const { return up_; }
    // The server of the connection up or under way (the last one tried
    // when down): HOST:PORT.
    std::string address() const { return hostPortText(server_); }
    // Written together, answered together: one round trip. Down: `done`
    // runs later on the loop with ok false.
    void pipeline(std::vector<RedisCommand> commands, PipelineDone done);
    std::uint64_t roundTrips() const { return roundTrips_; }
    // Puts the connection (once up) in subscribe mode; `onPush` gets the
    // confirmation and each message, on the loop, in order, except messages
    // for which `skip` says true (dropped as they are read). Nothing else
    // may be sent on it afterwards.
    using SkipMessage = std::function<bool(std::string_view)>;
    void subscribe(const std::string& channel, SkipMessage skip, std::function<void(RedisValue&)> onPush);
    // Leaves subscribe mode; the connection stays up, idle.
    void unsubscribe();

    // hiredis callbacks
    void connected(int status, const char* error);
    void disconnected(int status, const char* error);

private:
    struct Batch;
    static void replied(redisAsyncContext* ac, void* reply, void* privdata);
    static void pushed(redisAsyncContext* ac, void* reply, void* privdata);

    void send(std::vector<RedisCommand> commands, PipelineDone done);
    void connect();
    void open(const HostPort& server);
    // Closes the connection at once: what is under way fails.
    void drop(const std::string& why, std::optional<double> retryIn);
    void lost(const std::string& why, std::optional<double> retryIn = std::nullopt);
    void watch();
    void masterMoved(const HostPort& master, const std::string& how);
    std::string at(const std::string& why) const;

    asio::io_context& io_;
    RedisUrl url_;
    redisAsyncContext* ac_ = nullptr;
    std::uint64_t connection_ = 0;  // counts the connections opened
    HostPort server_;
    std::unique_ptr<MasterLocator> locator_;  // sentinel:// only
    std::optional<HostPort> movedTo_;         // from +switch-master: tried next, without asking
    bool finding_ = false;
    bool up_ = false;
    bool stopping_ = false;
    bool closedReported_ = false;
    double backoff_ = 0.5;
    std::uint64_t roundTrips_ = 0;
    std::deque<std::chrono::steady_clock::time_point> sent_;  // per batch under way
    std::string handshakeError_;
    std::string wire_;  // one command as it is sent
    std::function<void(RedisValue&)> onPush_;
    SkipMessage skip_;
    asio::steady_timer retry_;
    asio::steady_timer watchdog_;
    asio::steady_timer stopDeadline_;
};

}  // namespace dialpool
