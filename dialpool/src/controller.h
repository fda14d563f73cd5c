// The event loop's side: host connections, timers, the Redis link, the
// records. Everything here runs on the loop's one thread, except
// snapshot(), which any thread may call.
#pragma once

#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>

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
#include "log.h"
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
    // Closes the host connections and the Redis link; `done` runs on the
    // loop once the link is closed.
    void stop(std::function<void()> done);

    SnapshotPtr snapshot() const;  // any thread
    const Fleet& fleet() const { return fleet_; }
    const std::string& owner() const { return owner_; }
    asio::io_context& io() { return io_; }

    // Loop thread only; the API posts these.
    enum class Demand { accepted, unknown, underWay };
    Demand demand(const std::string& name, const std::string& reason);
    // The host publishing `proxy`, redialled now; nullopt when none holds it.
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
    };

    double now() const;  // steady s since start
    double draw();
    std::size_t liveCount() const;

    void changed();
    void settle();
    void publishSnapshot();

    void startRedial(std::size_t i);
    void sendRequest(std::size_t i);
    void connected(std::size_t i, const std::shared_ptr<Request>& request);
    void readMore(std::size_t i, const std::shared_ptr<Request>& request);
    void closeRequest(std::size_t i, Request& request);
    void failed(std::size_t i, const std::shared_ptr<Request>& request, Outcome outcome, const std::string& detail,
                std::optional<std::int64_t> elapsedMs = std::nullopt);
    void gotIp(std::size_t i, const std::shared_ptr<Request>& request, const Reply& reply);
    void judge(std::size_t i, const Reply& reply, double seconds, double replyAt, std::optional<Sighting> stored);

    nlohmann::ordered_json record(std::size_t i) const;
    std::string recordText(std::size_t i) const;
    RedialEvent addEvent(std::size_t i, double seconds, Outcome outcome, const std::string& ip);
    static std::string eventText(const RedialEvent& event);
    void count(Outcome outcome, double seconds);

    void redisUp();
    void redisDown(const std::string& why, double retryIn);
    void pruneLater();

    std::string key(const char* suffix = "") const { return fleet_.pool.key + suffix; }

    asio::io_context& io_;
    Fleet fleet_;
    Logger& log_;
    std::string owner_;
    std::vector<Host> hosts_;
    std::vector<HostRun> runs_;  // beside hosts_: what the decisions see
    std::unordered_map<std::string, std::size_t> byName_;
    IpHistory history_;
    std::deque<RedialEvent> events_;
    std::unique_ptr<RedisLink> redis_;
    // Written while Redis was away, sent when it is back.
    std::vector<std::pair<std::string, Sighting>> unsentSightings_;
    std::vector<RedialEvent> unsentEvents_;

    asio::steady_timer wake_;
    asio::steady_timer prune_;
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
};

}  // namespace dialpool
