// The event loop's side: the host table, the schedule, the leases, reload
// and the snapshot. A redial walks startRedial -> withdraw -> probe ->
// finished -> look up -> judged -> publish, with values passed along; the
// request is a Probe, every write goes through the PoolWriter. Everything
// here runs on the loop's one thread, except snapshot() and pool(), which
// any thread may call.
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

#include "decisions.h"
#include "fleet.h"
#include "leases.h"
#include "log.h"
#include "pool_commands.h"
#include "pool_mirror.h"
#include "pool_writer.h"
#include "probe.h"
#include "proxy_check.h"
#include "redial_log.h"
#include "redis_errors.h"
#include "redis_link.h"
#include "snapshot.h"

namespace dialpool {

class Controller {
public:
    // `checkTls`: for https checks (makeCheckTls), null without [check].
    Controller(asio::io_context& io, Fleet fleet, Logger& log, std::string owner,
               std::shared_ptr<asio::ssl::context> checkTls = nullptr);
    ~Controller();

    void start();
    // Closes the host connections, releases the leases and closes the Redis
    // link; `done` runs on the loop once the link is closed.
    void stop(std::function<void()> done);
    // SIGHUP: the fleet file read again (with any --api override applied).
    // A file with errors is refused whole; `errors` are logged by the caller.
    void reload(const Fleet& next, std::shared_ptr<asio::ssl::context> checkTls = nullptr);

    SnapshotPtr snapshot() const;  // any thread
    const LiveSet& live() const { return writer_.live(); }  // any thread
    // The whole pool while the mirror is exact, else this controller's own
    // live set. Any thread.
    const LiveSet& pool() const { return mirror_ && mirror_->exact() ? mirror_->entries() : writer_.live(); }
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
    // A host's one home. `run.held` says the lease is ours (always, without
    // Redis); the schedule sees it narrowed by `releasing` and `leaseUntil`.
    struct Host {
        explicit Host(asio::io_context& io) : due(io), hold(io) {}
        HostConfig config;
        std::optional<HostConfig> nextConfig;  // from a reload, at the next redial
        HostRun run;
        std::string ip;
        std::string region;  // UTF-8
        std::string proxy;
        double published = 0;   // UNIX s
        double lastRedial = 0;  // UNIX s
        std::int64_t elapsedMs = 0;
        double startedAt = 0;     // steady s of this cycle
        bool releasing = false;   // handed back once its cycle is over
        double leaseUntil = 0;    // steady s; past it, nothing new is started
        // steady s: a request of ours closed when the lease was lost may still
        // run on the machine until then; taken again, nothing is sent before.
        double quietUntil = 0;
        std::uint64_t cycle = 0;  // bumped by every start and every drop
        std::shared_ptr<Probe> probe;
        // Its record as last written; dropped by every change that shows in it.
        std::shared_ptr<const HostRecord> shown;
        asio::steady_timer due;  // at run.dueAt it joins the hosts a settle looks at
        bool queued = false;     // in ready_
        // The proxy's check: before its publish, and again while published.
        std::shared_ptr<ProxyCheck> check;
        bool rechecking = false;  // `check` is a re-check (counted in rechecksRunning_)
        int checksFailedInARow = 0;
        double checked = 0;  // UNIX s of the last check
        std::int64_t checkMs = 0;
        std::string checkResult;  // "ok" or what failed
        asio::steady_timer hold;  // the drain while redialling; the next re-check while published
        bool draining = false;
    };
    using HostPtr = std::shared_ptr<Host>;

    // What a callback holds: it says by itself whether its host is still in
    // the fleet and still in the same cycle.
    struct Ticket {
        std::weak_ptr<Host> host;
        std::uint64_t cycle = 0;
        Host* current() const {
            HostPtr h = host.lock();
            return h && h->cycle == cycle ? h.get() : nullptr;
        }
    };
    static Ticket ticket(const HostPtr& host) { return {host, host->cycle}; }

    double now() const;  // steady s since start
    double draw();
    std::size_t liveCount() const;
    std::size_t fleetSize() const { return hosts_.size(); }
    std::size_t heldCount() const;
    HostPtr find(const std::string& name) const;
    HostRecord recordOf(const Host& host) const;
    const HostRecord& record(Host& host) const;  // cached
    std::vector<PoolEntry> ownHosts() const;
    const std::string& regionText(const std::string& gbk);  // UTF-8

    void changed();
    void settle();
    void arm(const HostPtr& host);    // its due timer, at run.dueAt
    void queue(const HostPtr& host);  // due or demanded: the next settle looks at it
    void publishSnapshot();
    void buildSnapshot();

    // One redial.
    void startRedial(const HostPtr& host);
    void probe(const HostPtr& host);
    void finished(const HostPtr& host, ProbeResult result);
    void failed(const HostPtr& host, const ProbeResult& result);
    void endUnpublished(const HostPtr& host, double secs, const std::string& ip, RedialReport report);
    // A reply judged, on its way to the pool.
    struct Judgement {
        Reply reply;
        double replyAt = 0;  // steady s
        double nowUnix = 0;
        RepeatVerdict verdict = RepeatVerdict::fresh;
        int inARow = 0;
        std::optional<Sighting> seen;
    };
    void endDrain(const HostPtr& host);
    void judged(const HostPtr& host, const ProbeResult& result, double replyAt, std::optional<Sighting> stored);
    void checkBeforePublish(const HostPtr& host, Judgement judgement);
    void publish(const HostPtr& host, const Judgement& judgement, std::optional<CheckResult> check);
    void proxyDead(const HostPtr& host, const Judgement& judgement, const CheckResult& check);
    std::shared_ptr<ProxyCheck> startCheck(Host& host, const std::string& ip,
                                           std::function<void(const CheckResult&)> done);
    void noteCheck(Host& host, const CheckResult& result);
    void armRecheck(const HostPtr& host, double at);
    void recheck(const HostPtr& host);
    void rechecked(const HostPtr& host, const CheckResult& result);
    void checkDone(Host& host);
    void cancelCheck(Host& host);
    RedialEvent addEvent(const Host& host, double seconds, Outcome outcome, const std::string& ip);
    void count(Outcome outcome, double seconds);
    void logRedial(const RedialReport& report);

    // Leases (with Redis).
    void tickLater();
    void tick();
    void ticked(const TickReply& reply, double sentAt, const std::vector<std::string>& renewing);
    void acquire(std::size_t count, bool fresh);
    void acquired(const std::vector<TakenLease>& taken, const std::vector<std::string>& tried, double sentAt,
                  bool fresh);
    void releaseExtras(std::size_t count);
    void releaseNow(const std::vector<Host*>& hosts);
    void addHost(const HostConfig& config);
    void dropHost(Host& host);
    // Each host with why its lease is gone (expired, taken by OWNER, keys gone).
    void leasesLost(const std::vector<std::pair<Host*, std::string>>& lost);
    std::string lossReason(const Host& host, const std::string& holder) const;
    void redisErrorReply(const std::string& command, const std::string& error);
    void writesSucceedAgain();
    std::vector<std::string> heldNames() const;

    void redisUp();
    void redisDown(const std::string& why, double retryIn);
    void rewrite();
    void pruneLater();

    bool leased() const { return redis_ != nullptr; }

    asio::io_context& io_;
    Fleet fleet_;
    PoolConfig startPool_;
    Logger& log_;
    std::string owner_;
    std::unique_ptr<RedisLink> redis_;
    std::unique_ptr<PoolMirror> mirror_;
    PoolWriter writer_;
    LeaseKeys leaseKeys_;

    std::vector<HostPtr> hosts_;  // in fleet-file order
    std::unordered_map<std::string, HostPtr> byName_;
    // A settle looks at these only, not at the whole table.
    std::vector<HostPtr> ready_;
    std::vector<HostPtr> releasing_;  // handed back once their cycle is over
    long inFlight_ = 0;               // hosts with run.inFlight
    std::vector<HostRun> candidates_;  // reused by settle

    IpHistory history_;
    static constexpr std::size_t kRegionsKept = 4096;
    std::unordered_map<std::string, std::string> regions_;  // GBK -> UTF-8
    std::deque<RedialEvent> events_;

    asio::steady_timer prune_;
    asio::steady_timer tick_;
    asio::steady_timer snapshotTimer_;
    asio::steady_timer settleTimer_;
    bool snapshotArmed_ = false;
    double lastSnapshot_ = -1e9;
    bool tickBusy_ = false;
    bool firstTick_ = true;
    double lastRenew_ = -1e9;
    std::size_t owners_ = 0;  // live controllers, from the last heartbeat
    std::chrono::steady_clock::time_point epoch_;
    std::mt19937_64 random_;
    bool settlePosted_ = false;
    double lastSettle_ = -1e9;
    // With Redis, nothing is redialled before the first attempt to reach it
    // is over: the takeover goes first, so no request meets a stale entry.
    bool holding_ = false;
    bool stopping_ = false;

    std::shared_ptr<asio::ssl::context> checkTls_;
    std::size_t rechecksRunning_ = 0;
    std::deque<std::weak_ptr<Host>> recheckQueue_;
    std::map<std::string, std::uint64_t> checksByResult_;
    CheckHistogram checkSeconds_;
    ErrorReplies errors_;
    std::string lastRedisError_;
    std::map<std::string, std::uint64_t> redialsByOutcome_;
    RedialHistogram redialSeconds_;
    std::uint64_t repeatsTotal_ = 0;

    mutable std::mutex snapshotMutex_;
    SnapshotPtr snapshot_;
};

}  // namespace dialpool
