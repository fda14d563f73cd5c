// The event loop's side: host connections, timers, the Redis link, the
// records. Everything here runs on the loop's one thread, except
// snapshot(), which any thread may call.
#pragma once

#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "decisions.h"
#include "fleet.h"
#include "leases.h"
#include "log.h"
#include "mirror.h"
#include "redis_link.h"
#include "reply.h"
#include "snapshot.h"

namespace dialpool {

// Newest events kept for /events (and in KEY:events), within the last hour.
inline constexpr std::size_t kEventsKept = 20000;
inline constexpr double kEventsSeconds = 3600;

class Controller {
public:
    Controller(asio::io_context& io, Fleet fleet, Logger& log, std::string owner);
    ~Controller();

    void start();
    // Closes the host connections, releases the leases and closes the Redis
    // link; `done` runs on the loop once the link is closed.
    void stop(std::function<void()> done);
    // SIGHUP: the fleet file read again (with any --api override applied).
    // A file with errors is refused whole; `errors` are logged by the caller.
    void reload(const Fleet& next);

    SnapshotPtr snapshot() const;  // any thread
    const LiveSet& live() const { return live_; }  // any thread
    // The whole pool while the mirror is exact, else this controller's own
    // live set. Any thread.
    const LiveSet& pool() const { return mirrorExact_.load() ? mirror_ : live_; }
    // Settings fixed for the process' life (redis, key, api).
    const PoolConfig& startPool() const { return startPool_; }
    const std::string& owner() const { return owner_; }
    asio::io_context& io() { return io_; }

    // Loop thread only; the API posts these.
    enum class Demand { accepted, unknown, underWay, elsewhere };
    // elsewhere: the host is in the fleet but driven by another controller.
    Demand demand(const std::string& name, const std::string& reason);
    // The host publishing `proxy` here, redialled now; nullopt when none of
    // this controller's hosts holds it.
    std::optional<std::string> ban(const std::string& proxy, Demand& result);
    std::vector<RedialEvent> eventsSince(double unixSince) const;

private:
    struct Request;
    struct Host {
        HostConfig config;
        std::string ip;
        std::string region;  // UTF-8
        std::string proxy;
        double published = 0;
        double lastRedial = 0;
        std::int64_t elapsedMs = 0;
        double startedAt = 0;  // steady s of this cycle
        std::shared_ptr<Request> request;
        std::optional<HostConfig> nextConfig;  // from a reload, at the next redial
        bool removed = false;    // gone from the fleet by a reload; the slot stays
        bool held = false;       // this controller drives it (always, without Redis)
        bool releasing = false;  // handed back once its cycle is over
        double leaseUntil = 0;   // steady s; past it, nothing new is started
        std::uint64_t cycle = 0;  // answers of an older cycle are ignored
    };

    double now() const;  // steady s since start
    double draw();
    std::size_t liveCount() const;
    std::size_t fleetSize() const { return byName_.size(); }
    std::size_t heldCount() const;
    void syncLive(std::size_t i);

    void changed();
    void settle();
    void publishSnapshot();
    void buildSnapshot();

    // Leases (with Redis).
    void tickLater();
    void tick();
    void ticked(std::vector<RedisValue>& replies, double sentAt, bool renewed, std::vector<std::size_t> renewing);
    void acquire(std::size_t count, bool fresh);
    void acquired(std::vector<RedisValue>& replies, const std::vector<std::size_t>& tried, double sentAt,
                  bool fresh);
    void releaseExtras(std::size_t count);
    void releaseNow(const std::vector<std::size_t>& hosts);
    void addHost(const HostConfig& config);
    void dropHost(std::size_t i);
    void leasesLost(const std::vector<std::size_t>& hosts, const std::string& why);
    RedisCommand renewCommand(const std::vector<std::size_t>& hosts, bool reclaim) const;
    std::string leaseKey(std::size_t i) const { return key(":lease:") + hosts_[i].config.name; }
    void rewrite();

    void startRedial(std::size_t i);
    void sendRequest(std::size_t i);
    void connected(std::size_t i, const std::shared_ptr<Request>& request);
    void readMore(std::size_t i, const std::shared_ptr<Request>& request);
    void closeRequest(std::size_t i, Request& request);
    void failed(std::size_t i, const std::shared_ptr<Request>& request, Outcome outcome, const std::string& detail,
                std::optional<std::int64_t> elapsedMs = std::nullopt);
    void gotIp(std::size_t i, const std::shared_ptr<Request>& request, const Reply& reply);
    void judge(std::size_t i, const Reply& reply, double seconds, double replyAt, std::optional<Sighting> stored);

    std::string recordText(std::size_t i) const;
    const std::string& regionText(const std::string& gbk);  // UTF-8
    RedialEvent addEvent(std::size_t i, double seconds, Outcome outcome, const std::string& ip);
    static std::string eventText(const RedialEvent& event);
    void count(Outcome outcome, double seconds);

    void redisUp();
    void redisDown(const std::string& why, double retryIn);
    void pruneLater();

    // The mirror of KEY (see mirror.h).
    void poolPushed(RedisValue& push);
    void seedMirror();
    void mirrorLost();
    void mirrorSet(const std::string& name, const std::string& proxy);
    RedisCommand announce(const std::vector<PoolChange>& changes) const;

    std::string key(const char* suffix = "") const { return fleet_.pool.key + suffix; }
    bool leased() const { return redis_ != nullptr; }

    asio::io_context& io_;
    Fleet fleet_;
    PoolConfig startPool_;
    Logger& log_;
    std::string owner_;
    std::vector<Host> hosts_;
    std::vector<HostRun> runs_;  // beside hosts_: what the decisions see
    std::unordered_map<std::string, std::size_t> byName_;
    IpHistory history_;
    static constexpr std::size_t kRegionsKept = 4096;
    std::unordered_map<std::string, std::string> regions_;  // GBK -> UTF-8
    std::deque<RedialEvent> events_;
    std::unique_ptr<RedisLink> redis_;
    std::unique_ptr<RedisLink> subscriber_;  // KEY:pool
    // Written while Redis was away, sent when it is back.
    std::vector<std::pair<std::string, Sighting>> unsentSightings_;
    std::vector<RedialEvent> unsentEvents_;

    asio::steady_timer wake_;
    asio::steady_timer prune_;
    asio::steady_timer tick_;
    asio::steady_timer snapshotTimer_;
    bool snapshotArmed_ = false;
    double lastSnapshot_ = -1e9;
    bool tickBusy_ = false;
    bool firstTick_ = true;
    double lastRenew_ = -1e9;
    std::size_t owners_ = 0;  // live controllers, from the last heartbeat
    std::chrono::steady_clock::time_point epoch_;
    std::mt19937_64 random_;
    bool settlePosted_ = false;
    // With Redis, nothing is redialled before the first attempt to reach it
    // is over: the takeover goes first, so no request meets a stale entry.
    bool holding_ = false;
    bool stopping_ = false;

    std::map<std::string, std::uint64_t> redialsByOutcome_;
    RedialHistogram redialSeconds_;
    std::uint64_t repeatsTotal_ = 0;

    mutable std::mutex snapshotMutex_;
    SnapshotPtr snapshot_;
    LiveSet live_;
    LiveSet mirror_;
    std::atomic<bool> mirrorExact_{false};
    bool subscribed_ = false;
    bool seeding_ = false;
    std::uint64_t seedRound_ = 0;
    std::vector<std::string> heard_;  // while seeding
    asio::steady_timer seedRetry_;
    asio::steady_timer settleTimer_;
    double lastSettle_ = -1e9;
};

}  // namespace dialpool
