// Where the Redis master is, found through Redis Sentinel on the loop: the
// sentinels are asked in turn at each (re)connect, and +switch-master is
// followed on a subscription to one sentinel at a time. Never blocks the
// loop; every exchange has a short deadline.
#pragma once

#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fleet.h"
#include "redis_types.h"

struct redisAsyncContext;

namespace dialpool {

// One exchange with a server: connect, send the commands in one write,
// take one reply each, close. All within `limit`. `done` runs once, on the
// loop, with the replies or with why there are none; never after cancel().
class RedisExchange : public std::enable_shared_from_this<RedisExchange> {
public:
    using Done = std::function<void(std::vector<RedisValue>* replies, const std::string& why)>;
    static std::shared_ptr<RedisExchange> start(asio::io_context& io, const HostPort& server,
                                                std::vector<RedisCommand> commands,
                                                std::chrono::milliseconds limit, Done done);
    ~RedisExchange();
    void cancel();

private:
    RedisExchange(asio::io_context& io, Done done);
    void begin(const HostPort& server, const std::vector<RedisCommand>& commands, std::chrono::milliseconds limit);
    void finish(bool answered, const std::string& why);
    static void replied(redisAsyncContext* ac, void* reply, void* privdata);

    asio::io_context& io_;
    Done done_;
    asio::steady_timer deadline_;
    redisAsyncContext* ac_ = nullptr;
    std::size_t expected_ = 0;
    std::vector<RedisValue> replies_;
    bool finished_ = false;
    std::shared_ptr<RedisExchange> self_;  // alive until `done` has run
};

// Where this process's links last found the master, or were told it moved
// to: for the API's blocking connections on their own threads, which go
// there before asking the sentinels (a sentinel may still name the old
// master for a second or two after a switch) and leave a connection made
// before a move. `moves` counts the changes of address.
struct MasterSeen {
    std::optional<HostPort> address;
    std::uint64_t moves = 0;
};
MasterSeen masterSeen();
void sawMaster(const HostPort& address);

class MasterLocator {
public:
    using Found = std::function<void(std::optional<HostPort> master, const std::string& why)>;
    // `how`: the event and the sentinel, e.g. "+switch-master from sentinel 10.0.0.5:26379".
    using Moved = std::function<void(const HostPort& master, const std::string& how)>;

    // `url` has sentinels.
    MasterLocator(asio::io_context& io, RedisUrl url);
    ~MasterLocator();
    MasterLocator(const MasterLocator&) = delete;
    MasterLocator& operator=(const MasterLocator&) = delete;

    // Asks the sentinels in turn, the one that answered last time first;
    // `done` gets the first address one names, or why none did. A find
    // under way is replaced.
    void find(Found done);
    void cancel();
    // Subscribes to +switch-master (and +promoted-slave, the leader's earlier
    // word) on one sentinel, moving on to the next when it goes away;
    // `moved` gets each new address of this master.
    void follow(Moved moved);
    void stop();

private:
    class Watch;
    void askNext();

    asio::io_context& io_;
    RedisUrl url_;
    std::vector<HostPort> order_;
    std::size_t asking_ = 0;
    std::string failures_;
    Found found_;
    std::shared_ptr<RedisExchange> exchange_;
    std::unique_ptr<Watch> watch_;
};

}  // namespace dialpool
