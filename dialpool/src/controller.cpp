/*
 * Drives a fleet of hosts through repeated redials and, with Redis, shares them among controllers
 * by leases. Per-host timers and demands put hosts in ready_, and changed() coalesces them into
 * settle(), which lets schedule() pick redials within the concurrency cap and min_live. A redial
 * withdraws the host's record, may drain, probes, weighs the new address against sighting history,
 * may fetch through the proxy first, and then publishes or backs off. A once-a-second tick renews
 * leases, learns the controller count and forwarded demands, and takes or hands back hosts.
 * Callbacks test a ticket before touching a host, and readers get immutable snapshots swapped
 * under a mutex.
 */
#include "controller.h"

#include <asio/post.hpp>

#include <algorithm>
#include <cmath>
#include <limits>

#include "reload.h"
#include "reply.h"

namespace dialpool {

namespace {

constexpr auto kPruneEvery = std::chrono::seconds(60);
constexpr auto kTickEvery = std::chrono::seconds(1);
constexpr double kLeaseMargin = 0.5;  // s: ours ends this much before Redis lets it go
constexpr double kForever = std::numeric_limits<double>::infinity();
constexpr int kDemandsPerTick = 100;
constexpr double kSettleEvery = 0.005;  // s

// Timers take steady_clock durations; fractional seconds are cast, which truncates below the
// clock's tick.
std::chrono::steady_clock::duration seconds(double s) {
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(s));
}

// Seconds to milliseconds, kept to three decimals: 0.0123456 s gives 12.346.
double millis(double s) { return std::round(s * 1000 * 1000) / 1000; }

// The separator goes only between names; an empty list gives "".
std::string joined(const std::vector<std::string>& names, const char* separator = " ") {
    std::string out;
    for (const std::string& n : names) out += (out.empty() ? "" : separator) + n;
    return out;
}

}  // namespace

// Members are built in declaration order. redis_ exists only when the pool names Redis, and
// mirror_ only with redis_. writer_ gets their raw pointers, which are null without Redis. The
// mirror's two callbacks capture this and read hosts_ and byName_.
Controller::Controller(asio::io_context& io, Fleet fleet, Logger& log, std::string owner,
                       std::shared_ptr<asio::ssl::context> checkTls)
    : io_(io),
      fleet_(std::move(fleet)),
      startPool_(fleet_.pool),
      log_(log),
      owner_(std::move(owner)),
      redis_(fleet_.pool.redis ? std::make_unique<RedisLink>(io_, *fleet_.pool.redis) : nullptr),
      mirror_(redis_ ? std::make_unique<PoolMirror>(
                           io_, *fleet_.pool.redis, *redis_, fleet_.pool.key, owner_, [this] { return ownHosts(); },
                           [this](const std::string& name) { return byName_.count(name) > 0; })
                     : nullptr),
      writer_(redis_.get(), mirror_.get(), fleet_.pool.key, owner_),
      leaseKeys_(fleet_.pool.key, owner_),
      prune_(io),
      tick_(io),
      snapshotTimer_(io),
      settleTimer_(io),
      epoch_(std::chrono::steady_clock::now()),
      random_(std::random_device{}()),
      checkTls_(std::move(checkTls)) {
    for (const HostConfig& config : fleet_.hosts) addHost(config);
    // With leases, settle() and tick() stay idle while holding_ is set, until Redis comes up and
    // rewrite() clears it. The snapshot is built now so that readers see the fleet before start().
    holding_ = leased();
    buildSnapshot();
}

Controller::~Controller() = default;

// A new host is due at once, as soon as it is held.
void Controller::addHost(const HostConfig& config) {
    auto host = std::make_shared<Host>(io_);
    host->config = config;
    // Without Redis there is nobody to share with.
    host->run.held = !leased();
    // An unleased host's lease never ends, so settle()'s test against leaseUntil always passes. A
    // leased one starts at 0 and is armed only once acquired() takes it.
    host->leaseUntil = leased() ? 0 : kForever;
    byName_[config.name] = host;
    hosts_.push_back(host);
    if (host->run.held) arm(host);
}

// Seconds on the steady clock since construction. dueAt, leaseUntil, startedAt and quietUntil use
// this scale, while records and events use unixNow().
double Controller::now() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - epoch_).count();
}

// Uniform in [0, 1): the draw handed to the backoff, interval, take-over and re-check functions.
double Controller::draw() { return std::uniform_real_distribution<double>(0, 1)(random_); }

// Read from the writer's live set, which is kept exact apart from the snapshot.
std::size_t Controller::liveCount() const { return writer_.live().size(); }

std::size_t Controller::heldCount() const {
    return static_cast<std::size_t>(
        std::count_if(hosts_.begin(), hosts_.end(), [](const HostPtr& h) { return h->run.held; }));
}

Controller::HostPtr Controller::find(const std::string& name) const {
    auto it = byName_.find(name);
    return it == byName_.end() ? nullptr : it->second;
}

std::vector<std::string> Controller::heldNames() const {
    std::vector<std::string> names;
    for (const HostPtr& h : hosts_)
        if (h->run.held) names.push_back(h->config.name);
    return names;
}

// The host's record, as KEY:hosts and /hosts show it.
HostRecord Controller::recordOf(const Host& h) const {
    HostRecord r;
    r.name = h.config.name;
    r.address = h.config.address;
    r.port = h.config.port;
    r.proxyPort = h.config.proxyPort;
    // A host this controller does not hold is driven elsewhere, so only its configuration is known
    // here.
    if (!h.run.held) {
        r.state = "unknown";
        return r;
    }
    r.state = stateName(h.run.state);
    r.ip = h.ip;
    r.region = h.region;
    // An unpublished host shows no proxy and a publish time of 0, whatever its fields still hold.
    r.proxy = h.run.published ? h.proxy : "";
    r.published = h.run.published ? h.published : 0;
    r.lastRedial = h.lastRedial;
    r.elapsedMs = h.elapsedMs;
    r.redials = h.run.redials;
    r.failures = h.run.failures;
    r.repeats = h.run.repeats;
    r.owner = owner_;
    r.checked = h.checked;
    r.checkMs = h.checkMs;
    r.check = h.checkResult;
    return r;
}

const HostRecord& Controller::record(Host& h) const {
    // Built once and cached until something resets shown. Every change to a field recordOf reads
    // must reset it, or snapshots and Redis writes carry the old record.
    if (!h.shown) h.shown = std::make_shared<const HostRecord>(recordOf(h));
    return *h.shown;
}

std::vector<PoolEntry> Controller::ownHosts() const {
    std::vector<PoolEntry> out;
    // Held hosts only, for the mirror; one not published gives an empty proxy.
    for (const HostPtr& h : hosts_)
        if (h->run.held) out.push_back({h->config.name, h->run.published ? h->proxy : "", h->region});
    return out;
}

// Few distinct regions come back from a fleet; each is converted once.
const std::string& Controller::regionText(const std::string& gbk) {
    auto it = regions_.find(gbk);
    if (it != regions_.end()) return it->second;
    // When the cache reaches kRegionsKept it is emptied whole, bounding memory. The caller shown
    // here copies the returned text, so a later clear does not reach it.
    if (regions_.size() >= kRegionsKept) regions_.clear();
    return regions_.emplace(gbk, gbkToUtf8(gbk)).first->second;
}

void Controller::start() {
    const PoolConfig& pool = fleet_.pool;
    std::string where = pool.redis ? "redis " + redisWhere(*pool.redis) + " key " + pool.key : std::string("memory only");
    std::string redisField;
    if (pool.redis)
        redisField = pool.redis->viaSentinels() ? redisWhere(*pool.redis)
                                                : pool.redis->host + ":" + std::to_string(pool.redis->port);
    log_.event("start",
               {{"fleet", fleetSize()},
                {"owner", owner_},
                {"redis", redisField},
                {"key", pool.key},
                {"interval", pool.interval},
                {"timeout", pool.timeout},
                {"max_concurrent", pool.maxConcurrent},
                {"min_live", pool.minLive},
                {"lease_ttl", pool.redis ? nlohmann::ordered_json(pool.leaseTtl) : nlohmann::ordered_json(nullptr)}},
               "start: " + std::to_string(hosts_.size()) + " hosts, " + where + ", owner " + owner_ +
                   (pool.redis ? ", lease ttl " + oneDecimal(pool.leaseTtl) + " s" : ""));
    // The callbacks go in before the link starts, so its first up is not missed. The tick loop
    // runs only with Redis; pruning and the first settle run either way.
    if (redis_) {
        redis_->onUp = [this] { redisUp(); };
        redis_->onDown = [this](const std::string& why, double retryIn) { redisDown(why, retryIn); };
        redis_->onErrorReply = [this](const std::string& command, const std::string& error) {
            redisErrorReply(command, error);
        };
        writer_.onLeaseLost = [this](const std::vector<std::pair<std::string, std::string>>& lost) {
            std::vector<std::pair<Host*, std::string>> hosts;
            for (const auto& [name, holder] : lost)
                if (const HostPtr h = find(name); h && h->run.held) hosts.emplace_back(h.get(), lossReason(*h, holder));
            if (!hosts.empty()) leasesLost(hosts);
        };
        writer_.onWritten = [this] { writesSucceedAgain(); };
        redis_->start();
        mirror_->start();
        tickLater();
    }
    pruneLater();
    settle();
}

void Controller::stop(std::function<void()> done) {
    // Set first: every pending callback tests it and returns, so nothing starts or writes after
    // this point.
    stopping_ = true;
    prune_.cancel();
    tick_.cancel();
    snapshotTimer_.cancel();
    settleTimer_.cancel();
    if (mirror_) mirror_->stop();
    std::size_t open = 0;
    for (const HostPtr& h : hosts_) {
        h->due.cancel();
        h->hold.cancel();
        if (h->check) {
            h->check->cancel();
            h->check.reset();
        }
        if (h->probe) {
            h->probe->cancel();
            h->probe.reset();
            // Only open probes count as closed requests; checks are cancelled without being
            // counted.
            ++open;
        }
    }
    log_.event("stop", {{"closed", open}}, "stop: " + std::to_string(open) + " requests under way closed");
    buildSnapshot();
    // Posted, not called, so done runs after stop() returns, as it does on the Redis paths.
    if (!redis_) return asio::post(io_, std::move(done));
    redis_->onClosed = std::move(done);
    // With Redis down no release can be sent, so the leases end with their ttl.
    if (!redis_->up()) return redis_->stop();
    // The others take these hosts at their next tick, not after the ttl. A
    // redial closed above says so in its record (redialling since), so the
    // next holder waits for it to time out on the machine.
    const std::vector<std::string> held = heldNames();
    // The count is taken now; heldNames() still lists every held host, since stop() dropped none
    // above.
    redis_->pipeline(leavePipeline(leaseKeys_, held), [this, count = held.size()](bool ok, std::vector<RedisValue>&) {
        log_.event("lease", {{"released", ok ? count : 0}, {"reason", "stop"}},
                   ok ? "leases: " + std::to_string(count) + " released at stop"
                      : "leases: not released at stop (redis did not answer); they end with their ttl");
        redis_->stop();
    });
}

SnapshotPtr Controller::snapshot() const {
    // A reader copies the pointer under the lock and keeps that snapshot while a newer one is
    // swapped in.
    std::lock_guard<std::mutex> lock(snapshotMutex_);
    return snapshot_;
}

// Decisions and the snapshot follow every change: on the next loop turn,
// or, under a busy fleet, at most every kSettleEvery (each settle looks at
// every host; a redial starting a few ms later changes nothing).
void Controller::changed() {
    // One settle is pending at a time. With the last settle at 10.000 s, a change at 10.002 s sets
    // the timer for 0.003 s, and one at 10.010 s is posted for the next loop turn.
    if (settlePosted_ || stopping_) return;
    settlePosted_ = true;
    const double wait = lastSettle_ + kSettleEvery - now();
    if (wait <= 0) {
        asio::post(io_, [this] {
            settlePosted_ = false;
            settle();
        });
        return;
    }
    settleTimer_.expires_after(seconds(wait));
    // The flag is cleared even when the timer is cancelled, so a later change can arm it again;
    // after stop() the stopping_ test blocks it.
    settleTimer_.async_wait([this](const asio::error_code& ec) {
        settlePosted_ = false;
        if (!ec) settle();
    });
}

void Controller::settle() {
    if (stopping_) return;
    lastSettle_ = now();
    // While leases are being confirmed with Redis no redial starts; only the snapshot is kept
    // fresh.
    if (holding_) return publishSnapshot();
    const double t = now();
    std::vector<Host*> handBack;
    // Hosts marked releasing are handed back as soon as their redial is over.
    for (const HostPtr& h : releasing_)
        if (h->releasing && h->run.held && !h->run.inFlight) handBack.push_back(h.get());
    if (!handBack.empty()) releaseNow(handBack);
    // Entries no longer releasing or held leave the list, including those just handed back, since
    // dropHost() clears both.
    releasing_.erase(std::remove_if(releasing_.begin(), releasing_.end(),
                                    [](const HostPtr& h) { return !h->releasing || !h->run.held; }),
                     releasing_.end());

    // The hosts whose time has come or that were asked for; a host held
    // back (by the cap, min_live or its lease) waits for the next change.
    std::vector<HostPtr> order;
    candidates_.clear();
    for (HostPtr& h : ready_) {
        // Cleared first: the loop below requeues what is left over, and arm() or queue() may add a
        // host again later.
        h->queued = false;
        const HostRun& r = h->run;
        // A host skipped here leaves ready_; its timer or a demand brings it back.
        if (!r.held || r.inFlight || (!r.demanded && r.dueAt > t)) continue;
        HostRun view = r;
        // The scheduler sees a copy in which a host being handed back, or whose lease has run out
        // by this clock, counts as not held, so it is not started.
        view.held = !h->releasing && h->leaseUntil > t;
        candidates_.push_back(view);
        order.push_back(std::move(h));
    }
    ready_.clear();
    // decision.start holds positions in candidates_, which line up with order.
    const ScheduleDecision decision = schedule(candidates_, t, fleet_.pool.maxConcurrent, fleet_.pool.minLive,
                                               inFlight_, static_cast<long>(liveCount()));
    std::vector<bool> starts(order.size(), false);
    for (std::size_t k : decision.start) starts[k] = true;
    for (std::size_t k = 0; k < order.size(); ++k) {
        if (starts[k]) {
            startRedial(order[k]);
        } else if (!order[k]->queued) {
            order[k]->queued = true;
            ready_.push_back(std::move(order[k]));
        }
    }
    publishSnapshot();
}

void Controller::arm(const HostPtr& host) {
    // Due already (redialled again at once): no timer to set and cancel.
    if (host->run.dueAt <= now()) return queue(host);
    // Due times are steady-clock seconds from epoch_, so they map onto the timer directly.
    host->due.expires_at(epoch_ + seconds(host->run.dueAt));
    host->due.async_wait([this, t = ticket(host)](const asio::error_code& ec) {
        // A cancelled timer (a redial started, the host dropped, stop) reports an error and does
        // nothing; the ticket skips a host that has moved on.
        if (ec || stopping_) return;
        if (t.current()) queue(t.host.lock());
    });
}

void Controller::queue(const HostPtr& host) {
    // A host already queued is not added again, but changed() is called either way.
    if (!host->queued) {
        host->queued = true;
        ready_.push_back(host);
    }
    changed();
}

// A whole copy costs O(fleet); under a busy fleet it is made at most every
// kSnapshotEvery. What must be exact at once (the live set) is kept apart.
void Controller::publishSnapshot() {
    const double t = now();
    // Built at once when the last build is at least kSnapshotEvery old. Otherwise one timer is
    // armed for that moment, and later calls ride on it.
    if (t - lastSnapshot_ >= kSnapshotEvery) return buildSnapshot();
    if (snapshotArmed_) return;
    snapshotArmed_ = true;
    snapshotTimer_.expires_at(epoch_ + seconds(lastSnapshot_ + kSnapshotEvery));
    snapshotTimer_.async_wait([this](const asio::error_code& ec) {
        snapshotArmed_ = false;
        if (!ec) buildSnapshot();
    });
}

void Controller::buildSnapshot() {
    lastSnapshot_ = now();
    auto snap = std::make_shared<Snapshot>();
    snap->owner = owner_;
    snap->fleet = fleetSize();
    snap->redisUp = redis_ && redis_->up();
    snap->token = fleet_.pool.token;
    snap->banToken = fleet_.pool.banToken;
    snap->readToken = fleet_.pool.readToken;
    snap->hosts.reserve(hosts_.size());
    MetricsSnapshot& m = snap->metrics;
    std::array<std::uint64_t, kStates.size()> byState{};
    std::uint64_t held = 0;
    for (const HostPtr& h : hosts_) {
        // Fills each host's cached record; an unchanged host shares the same immutable record with
        // the previous snapshot.
        record(*h);
        snap->hosts.push_back(h->shown);
        // Hosts held elsewhere appear in the list, but not in live, the state counts or
        // leasesHeld.
        if (!h->run.held) continue;
        ++held;
        if (h->run.published) ++snap->live;
        ++byState[static_cast<std::size_t>(h->run.state)];
    }
    for (std::size_t k = 0; k < kStates.size(); ++k) m.hostsByState[kStates[k]] = byState[k];
    m.redialsByOutcome = redialsByOutcome_;
    m.redialSeconds = redialSeconds_;
    m.live = snap->live;
    m.repeatsTotal = repeatsTotal_;
    m.redisUp = snap->redisUp;
    m.leasesHeld = leased() ? held : 0;
    m.redisRoundTrips = redis_ ? redis_->roundTrips() : 0;
    m.redisErrors = errors_.counts();
    m.checksByResult = checksByResult_;
    m.checkSeconds = checkSeconds_;
    snap->redisLastError = lastRedisError_;
    // The lock is held only for the pointer swap.
    std::lock_guard<std::mutex> lock(snapshotMutex_);
    snapshot_ = std::move(snap);
}

// -- one redial -----------------------------------------------------------------

void Controller::startRedial(const HostPtr& host) {
    Host& h = *host;
    // A configuration that reload() deferred while the host was in flight applies here, at the
    // start of its next redial.
    if (h.nextConfig) {
        h.config = *h.nextConfig;
        h.nextConfig.reset();
    }
    // Crawlers' requests through a published address may finish before a
    // scheduled redial hangs it up; one asked for (a ban, failed checks, the
    // API) goes at once.
    const double drain = h.run.published && !h.run.demanded ? fleet_.pool.drain : 0;
    // A pre-publish check or re-check under way is dropped. hold serves both the drain and the
    // re-check timer, so it is cancelled too.
    cancelCheck(h);
    h.hold.cancel();
    beginRedial(h.run);
    // Counts redials for the scheduler's cap; endUnpublished(), publish() and dropHost() bring it
    // back down.
    ++inFlight_;
    // A new cycle; callbacks for this host test their ticket before acting.
    ++h.cycle;
    h.lastRedial = unixNow();
    h.startedAt = now();
    if (drain > 0) h.run.state = HostState::draining;
    h.shown.reset();
    changed();
    // Withdrawn before the request goes out. The record says since when it
    // is redialling (or draining), for whoever holds the host next. A write
    // refused because the lease is gone has dropped the host: the ticket
    // says so.
    writer_.withdraw(record(h), [this, t = ticket(host), drain](const WriteResult&) {
        if (stopping_ || !t.current()) return;
        const HostPtr h = t.host.lock();
        // The probe waits for the withdraw's answer, whatever its kind, so the address leaves the
        // pool before it changes.
        if (drain <= 0) return probe(h);
        // The drain counts from Redis' acknowledgement of the withdraw.
        h->draining = true;
        h->hold.expires_after(seconds(drain));
        h->hold.async_wait([this, t](const asio::error_code& ec) {
            if (!ec && !stopping_ && t.current()) endDrain(t.host.lock());
        });
    });
}

void Controller::endDrain(const HostPtr& host) {
    // Reached from the drain timer or from a demand; the flag lets only the first of them go on to
    // probe.
    if (!host->draining) return;
    host->draining = false;
    host->run.state = HostState::redialling;
    host->shown.reset();
    publishSnapshot();
    probe(host);
}

void Controller::probe(const HostPtr& host) {
    Host& h = *host;
    // The host owns the probe, so stop() and dropHost() can cancel it.
    h.probe = std::make_shared<Probe>(io_, h.config.address, h.config.port, fleet_.pool.timeout);
    h.probe->start([this, t = ticket(host)](ProbeResult result) {
        if (t.current()) finished(t.host.lock(), std::move(result));
    });
}

void Controller::finished(const HostPtr& host, ProbeResult result) {
    host->probe.reset();
    // Any outcome other than an address ends the redial unpublished.
    if (result.outcome != Outcome::ip) return failed(host, result);
    // Taken before the Redis lookup: the redial's duration runs to this reply, and the publish
    // time in the log is measured from here.
    const double replyAt = now();
    // The history is shared through Redis; memory alone misses what other
    // runs saw. A host lost or removed meanwhile is not published.
    const std::string ip = result.reply.ip;
    // The result is moved into the callback. A host dropped or restarted meanwhile fails its
    // ticket, and the reply is discarded.
    writer_.lookUp(ip, [this, t = ticket(host), result = std::move(result), replyAt](std::optional<Sighting> stored) {
        if (stopping_) return;
        if (t.current()) judged(t.host.lock(), result, replyAt, stored);
    });
}

void Controller::count(Outcome outcome, double secs) {
    ++redialsByOutcome_[outcomeName(outcome)];
    redialSeconds_.observe(secs);
}

RedialEvent Controller::addEvent(const Host& host, double secs, Outcome outcome, const std::string& ip) {
    // Seconds kept to milliseconds: 1.23456 gives 1.235.
    RedialEvent e{unixNow(), host.config.name, std::round(secs * 1000) / 1000, outcomeName(outcome), ip};
    events_.push_back(e);
    // Events are appended in time order, so trimming from the front drops the oldest. At most
    // kEventsKept remain, all within kEventsSeconds of the newest.
    while (!events_.empty() && (events_.size() > kEventsKept || events_.front().t < e.t - kEventsSeconds))
        events_.pop_front();
    return e;
}

std::vector<RedialEvent> Controller::eventsSince(double unixSince) const {
    std::vector<RedialEvent> out;
    // Never older than kEventsSeconds, even when more is asked for.
    const double floor = std::max(unixSince, unixNow() - kEventsSeconds);
    for (const RedialEvent& e : events_)
        if (e.t >= floor) out.push_back(e);
    return out;
}

void Controller::logRedial(const RedialReport& report) {
    const LogLine line = describeRedial(report, log_.format());
    log_.eventWritten(line.level, "redial", line.json, line.text);
}

void Controller::failed(const HostPtr& host, const ProbeResult& result) {
    Host& h = *host;
    // A probe that gave no timing leaves the last one shown.
    if (result.elapsedMs) h.elapsedMs = *result.elapsedMs;
    RedialReport report;
    report.outcome = result.outcome;
    report.elapsedMs = result.elapsedMs;
    report.detail = result.detail;
    // No address came back, so the event carries an empty ip.
    endUnpublished(host, now() - h.startedAt, "", std::move(report));
}

// A redial that ends without an address to publish: the host stays
// withdrawn and is retried on backoff.
void Controller::endUnpublished(const HostPtr& host, double secs, const std::string& ip, RedialReport report) {
    Host& h = *host;
    // The run takes the failure and gives the backoff wait; arm() then sets the timer to the new
    // due time.
    const double wait = finishWithFailure(h.run, now(), draw());
    --inFlight_;
    arm(host);
    h.shown.reset();
    count(report.outcome, secs);
    // The record is rebuilt after shown was reset, so Redis gets the failed state and counts.
    writer_.recordFailure(record(h), addEvent(h, secs, report.outcome, ip));

    report.host = h.config.name;
    report.seconds = secs;
    report.state = h.run.state;
    report.failuresInARow = h.run.failuresInARow;
    report.retrySeconds = wait;
    report.live = liveCount();
    report.fleet = fleetSize();
    logRedial(report);
    changed();
}

void Controller::judged(const HostPtr& host, const ProbeResult& result, double replyAt,
                        std::optional<Sighting> stored) {
    Host& h = *host;
    const PoolConfig& pool = fleet_.pool;
    Judgement j;
    j.reply = result.reply;
    j.replyAt = replyAt;
    j.nowUnix = unixNow();
    j.seen = history_.lastSeen(j.reply.ip);
    // The newer of this controller's memory and Redis' stored sighting wins, since other
    // controllers record there too.
    if (stored && (!j.seen || stored->unixSeconds > j.seen->unixSeconds)) j.seen = stored;
    j.inARow = h.run.repeatsInARow;
    j.verdict = judgeRepeat(j.seen, j.nowUnix, pool.repeatWindow, j.inARow, pool.maxRepeats);
    // Recorded after judging, so this sighting never counts as a repeat of itself.
    history_.record(j.reply.ip, j.nowUnix, h.config.name);
    if (j.verdict != RepeatVerdict::fresh) ++repeatsTotal_;
    h.ip = j.reply.ip;
    // The region arrives in GBK and is converted at most once per distinct value while the cache
    // holds it.
    h.region = regionText(j.reply.region);
    h.elapsedMs = j.reply.elapsedMs;
    // Only a proxy that works is published: fetched through first.
    if (j.verdict != RepeatVerdict::redialAgain && fleet_.check) return checkBeforePublish(host, std::move(j));
    // Without [check], or when the verdict is to redial again, the reply goes straight to
    // publish() with no check result.
    publish(host, j, std::nullopt);
}

void Controller::checkBeforePublish(const HostPtr& host, Judgement j) {
    Host& h = *host;
    const std::string ip = j.reply.ip;
    // The judgement travels in the callback; a host that moved on meanwhile drops the check's
    // result.
    h.check = startCheck(h, ip, [this, t = ticket(host), j = std::move(j)](const CheckResult& result) {
        if (stopping_ || !t.current()) return;
        const HostPtr h = t.host.lock();
        h->check.reset();
        if (result.passed()) publish(h, j, result);
        else proxyDead(h, j, result);
    });
}

std::shared_ptr<ProxyCheck> Controller::startCheck(Host& h, const std::string& ip,
                                                   std::function<void(const CheckResult&)> done) {
    auto check = ProxyCheck::create(io_, *fleet_.check, checkTls_, ip, h.config.proxyPort, ip);
    check->start([this, done = std::move(done)](const CheckResult& result) {
        // Metrics and the snapshot are updated for every check, before a publish or after one,
        // ahead of the caller's handler.
        ++checksByResult_[checkFailureName(result.failure)];
        checkSeconds_.observe(result.seconds);
        publishSnapshot();
        done(result);
    });
    return check;
}

void Controller::noteCheck(Host& h, const CheckResult& result) {
    h.checked = unixNow();
    // Seconds rounded to whole milliseconds: 0.1234 s gives 123.
    h.checkMs = static_cast<std::int64_t>(std::round(result.seconds * 1000));
    h.checkResult = checkFailureName(result.failure);
    h.shown.reset();
}

void Controller::publish(const HostPtr& host, const Judgement& j, std::optional<CheckResult> check) {
    Host& h = *host;
    const PoolConfig& pool = fleet_.pool;
    // Duration up to the probe's reply; the lookup and the check after it are not counted.
    const double secs = j.replyAt - h.startedAt;
    // finishWithIp settles the run from the repeat verdict and sets the due time that arm() uses
    // next; the host may come out unpublished.
    const Outcome outcome = finishWithIp(h.run, j.verdict, now(), pool, draw());
    --inFlight_;
    arm(host);
    if (check) noteCheck(h, *check);
    if (h.run.published) {
        h.proxy = j.reply.ip + ":" + std::to_string(h.config.proxyPort);
        h.published = j.nowUnix;
        // A new publish starts the re-check failures over. The first re-check is spread over half
        // an interval to one and a half.
        h.checksFailedInARow = 0;
        if (fleet_.check)
            if (auto at = firstRecheckAt(now(), fleet_.check->interval, draw())) armRecheck(host, *at);
    }
    h.shown.reset();
    count(outcome, secs);
    const RedialEvent event = addEvent(h, secs, outcome, j.reply.ip);

    RedialReport report;
    report.host = h.config.name;
    report.seconds = secs;
    report.outcome = outcome;
    report.state = h.run.state;
    report.elapsedMs = j.reply.elapsedMs;
    report.ip = j.reply.ip;
    report.region = h.region;
    report.proxy = h.run.published ? h.proxy : "";
    report.verdict = j.verdict;
    // Counted including this one: a repeat after one in a row reports 2, and a fresh address
    // reports 0.
    report.repeatsInARow = j.verdict == RepeatVerdict::fresh ? 0 : j.inARow + 1;
    report.maxRepeats = pool.maxRepeats;
    report.seen = j.seen;
    report.nowUnix = j.nowUnix;
    report.fleet = fleetSize();
    report.check = check;
    // The log line waits for Redis' answer so that it can say how long the
    // publish took.
    writer_.publish(record(h), j.reply.ip, Sighting{j.nowUnix, h.config.name}, event,
                    [this, report = std::move(report), replyAt = j.replyAt](const WriteResult& result) mutable {
                        if (stopping_) return;
                        // The report is completed from the write's result. A refused write names
                        // the lease's holder when detail carries one.
                        switch (result.kind) {
                        case WriteResult::Kind::written: report.publishMs = millis(now() - replyAt); break;
                        case WriteResult::Kind::refused:
                            report.notWritten = "the lease is lost (" +
                                                (result.detail.empty() ? std::string("gone")
                                                                       : "taken by " + result.detail) + ")";
                            break;
                        case WriteResult::Kind::failed: report.notWritten = "redis refused it: " + result.detail; break;
                        case WriteResult::Kind::notSent: break;
                        }
                        report.live = liveCount();
                        logRedial(report);
                    });
    changed();
}

// The machine has a new address but its proxy does not work there: not
// published, retried with the usual backoff.
void Controller::proxyDead(const HostPtr& host, const Judgement& j, const CheckResult& check) {
    Host& h = *host;
    // The failed check is shown in the record and the address in the event, though nothing is
    // published.
    noteCheck(h, check);
    RedialReport report;
    report.outcome = Outcome::proxyDead;
    report.elapsedMs = j.reply.elapsedMs;
    report.ip = j.reply.ip;
    report.proxy = j.reply.ip + ":" + std::to_string(h.config.proxyPort);
    report.check = check;
    endUnpublished(host, j.replyAt - h.startedAt, j.reply.ip, std::move(report));
}

// -- re-checks of published proxies ---------------------------------------------

void Controller::armRecheck(const HostPtr& host, double at) {
    // Shares the hold timer with the drain, so a redial start cancels either.
    host->hold.expires_at(epoch_ + seconds(at));
    host->hold.async_wait([this, t = ticket(host)](const asio::error_code& ec) {
        if (ec || stopping_) return;
        if (t.current()) recheck(t.host.lock());
    });
}

// At most max_concurrent re-checks at once; the others wait their turn.
void Controller::recheck(const HostPtr& host) {
    Host& h = *host;
    // Skipped if checks were turned off, the host is no longer held or published, a redial is
    // under way, or a check already runs.
    if (!fleet_.check || !h.run.held || !h.run.published || h.run.inFlight || h.check) return;
    if (rechecksRunning_ >= static_cast<std::size_t>(fleet_.pool.maxConcurrent)) {
        // Queued by weak reference; checkDone() takes the next entry when a slot frees.
        recheckQueue_.push_back(host);
        return;
    }
    ++rechecksRunning_;
    h.rechecking = true;
    // The proxy is captured so that a result for an address replaced meanwhile is not applied.
    h.check = startCheck(h, h.ip, [this, t = ticket(host), proxy = h.proxy](const CheckResult& result) {
        if (stopping_) return;
        const HostPtr h = t.host.lock();
        // rechecking is cleared once cancelCheck() has given back the slot, so the slot is not
        // released twice.
        if (!h || !h->rechecking) return;
        h->check.reset();
        checkDone(*h);
        // The slot is freed even when the ticket or the proxy no longer match; only the result is
        // ignored then.
        if (t.current() && h->run.published && h->proxy == proxy) rechecked(h, result);
    });
}

void Controller::checkDone(Host& h) {
    h.rechecking = false;
    --rechecksRunning_;
    // Entries whose host is gone, unpublished or already checking are dropped, and the first
    // eligible one starts in the freed slot.
    while (!recheckQueue_.empty()) {
        const HostPtr next = recheckQueue_.front().lock();
        recheckQueue_.pop_front();
        if (next && next->run.published && !next->check) return recheck(next);
    }
}

void Controller::cancelCheck(Host& h) {
    // Only a re-check holds a slot in rechecksRunning_; a pre-publish check does not.
    if (!h.check) return;
    h.check->cancel();
    h.check.reset();
    if (h.rechecking) checkDone(h);
}

void Controller::rechecked(const HostPtr& host, const CheckResult& result) {
    Host& h = *host;
    noteCheck(h, result);
    // With failures 3, two failed re-checks keep the proxy and the third withdraws it; a pass in
    // between starts the count over.
    const RecheckStep step = stepRecheck(h.checksFailedInARow, result.passed(), fleet_.check->failures);
    h.checksFailedInARow = step.failuresInARow;
    // Only failures are logged; a passing re-check just updates the record.
    if (!result.passed()) {
        CheckReport report{h.config.name, h.proxy, result, step.failuresInARow, fleet_.check->failures,
                           step.withdraw};
        const LogLine line = describeCheck(report, log_.format());
        log_.eventWritten(line.level, "check", line.json, line.text);
    }
    if (!step.withdraw) {
        // Kept: the next re-check comes one interval on, give or take ten percent, or none when
        // the interval is 0.
        if (auto at = nextRecheckAt(now(), fleet_.check->interval, draw())) armRecheck(host, *at);
        return publishSnapshot();
    }
    // Out of the pool at once; the redial goes first and skips the drain.
    h.run.published = false;
    h.run.state = HostState::redialling;
    h.shown.reset();
    writer_.withdraw(record(h), [](const WriteResult&) {});
    // queue() only when demandRedial() accepts. Being demanded, the redial then skips the drain.
    if (demandRedial(h.run, now())) queue(host);
    changed();
}

Controller::Demand Controller::demand(const std::string& name, const std::string& reason) {
    const HostPtr h = find(name);
    if (!h) return Demand::unknown;
    // A host driven elsewhere, or being handed back, is not redialled here.
    if (!h->run.held || h->releasing) return Demand::elsewhere;
    if (!stopping_ && h->draining) {
        // Asked for while draining: the request goes out now.
        log_.event("demand", {{"host", name}, {"reason", reason}},
                   name + " redial asked for (" + reason + "): its drain is cut short");
        // The drain timer is cancelled, and endDrain() sends the probe now.
        h->hold.cancel();
        endDrain(h);
        return Demand::accepted;
    }
    // During stop, or when demandRedial() refuses, the redial counts as already under way.
    if (stopping_ || !demandRedial(h->run, now())) return Demand::underWay;
    log_.event("demand", {{"host", name}, {"reason", reason}}, name + " redial asked for (" + reason + ")");
    queue(h);
    return Demand::accepted;
}

std::optional<std::string> Controller::ban(const std::string& proxy, Demand& result) {
    // The proxy must equal the published "IP:port" text. The first held host with it is asked to
    // redial and named in the answer.
    for (const HostPtr& h : hosts_)
        if (h->run.published && h->run.held && h->proxy == proxy) {
            result = demand(h->config.name, "ban of " + proxy);
            return h->config.name;
        }
    // No published host here has that proxy; result says so and no name comes back.
    result = Demand::unknown;
    return std::nullopt;
}

// -- Redis up and down ----------------------------------------------------------

// Leases still ours are kept (taken back if Redis lost them while they
// were valid); the others are dropped before anything is written.
void Controller::redisUp() {
    if (stopping_) return;
    // Ahead of every write on this connection.
    writer_.loadScripts();
    std::vector<HostPtr> keep;
    std::vector<std::pair<Host*, std::string>> lapsed;
    const double t = now();
    // Leases are judged by this controller's clock. One still within leaseUntil is renewed; the
    // others are dropped without asking Redis.
    for (const HostPtr& h : hosts_)
        if (h->run.held) {
            if (h->leaseUntil > t) keep.push_back(h);
            else lapsed.emplace_back(h.get(), "expired while redis was away");
        }
    if (!lapsed.empty()) leasesLost(lapsed);
    // With nothing to renew, the pool is rewritten and the first tick sent at once.
    if (keep.empty()) {
        rewrite();
        return tick();
    }
    // Until the renewal answers, settle() starts nothing and tick() waits.
    holding_ = true;
    std::vector<std::string> names;
    for (const HostPtr& h : keep) names.push_back(h->config.name);
    redis_->pipeline({renewCommand(leaseKeys_, names, fleet_.pool.leaseTtl, true)},
                     [this, names, sentAt = t](bool ok, std::vector<RedisValue>& replies) {
                         if (stopping_ || !ok || replies.empty()) return;
                         std::vector<std::optional<std::string>> lost(names.size());
                         // readRenew gives the lost leases by their position in names, each with
                         // its holder, if any.
                         for (const LostLease& l : readRenew(replies[0], names.size())) lost[l.position] = l.holder;
                         std::vector<std::pair<Host*, std::string>> gone;
                         for (std::size_t k = 0; k < names.size(); ++k) {
                             const HostPtr h = find(names[k]);
                             if (!h || !h->run.held) continue;
                             if (lost[k]) gone.emplace_back(h.get(), lossReason(*h, *lost[k]));
                             // The lease counts from when the renewal was sent, less the margin:
                             // sent at 100 s with ttl 30, it ends here at 129.5 s. A lost host is
                             // dropped just after, which sets it back to 0.
                             h->leaseUntil = sentAt + fleet_.pool.leaseTtl - kLeaseMargin;
                         }
                         if (!gone.empty()) leasesLost(gone);
                         lastRenew_ = sentAt;
                         rewrite();
                         tick();
                     });
}

// Whatever Redis held before for this controller's hosts is replaced by
// what it knows: the hash equals its live set; names not in the fleet are
// cleared.
void Controller::rewrite() {
    // Records of held hosts only; names outside the fleet are told apart by the membership
    // callback.
    std::vector<HostRecord> held;
    for (const HostPtr& h : hosts_)
        if (h->run.held) held.push_back(record(*h));
    holding_ = false;  // withdrawals from here on queue behind the rewrite
    writer_.rewrite(
        held, [this](const std::string& name) { return byName_.count(name) > 0; },
        [this](std::vector<std::string> stale, std::size_t sightings, std::size_t events) {
            if (stopping_) return;
            const std::size_t live = liveCount();
            log_.event("redis",
                       {{"up", true}, {"live", live}, {"fleet", fleetSize()}, {"stale", stale},
                        {"sightings", sightings}, {"events", events}},
                       "redis up: pool rewritten, live " + std::to_string(live) + "/" + std::to_string(fleetSize()) +
                           (stale.empty() ? "" : ", removed names not in the fleet: " + joined(stale, ", ")));
            changed();
        });
    changed();
    // The mirror is seeded after the rewrite has been handed to the writer.
    mirror_->seed();
}

void Controller::redisDown(const std::string& why, double retryIn) {
    // Hosts stay held and run on in memory until leaseUntil passes by this clock; settle() then
    // stops starting them.
    mirror_->lost();
    log_.event(Level::warning, "redis", {{"up", false}, {"error", why}, {"retry_s", retryIn}},
               "redis down: " + why + ", retry in " + oneDecimal(retryIn) + " s; the pool lives on in memory");
    // Cleared so that waiting on a renewal that will not answer does not freeze scheduling.
    holding_ = false;
    changed();
}

// KEY:seen holds what the repeat window still needs, no more.
void Controller::pruneLater() {
    prune_.expires_after(kPruneEvery);
    prune_.async_wait([this](const asio::error_code& ec) {
        if (ec || stopping_) return;
        // Memory and Redis both keep only the sightings younger than the repeat window, pruned
        // once a minute.
        history_.prune(unixNow(), fleet_.pool.repeatWindow);
        writer_.prune(unixNow() - fleet_.pool.repeatWindow);
        pruneLater();
    });
}

// -- leases ---------------------------------------------------------------------

void Controller::tickLater() {
    tick_.expires_after(kTickEvery);
    tick_.async_wait([this](const asio::error_code& ec) {
        if (!ec && !stopping_) tick();
    });
}

// Once a second: the heartbeat that counts the controllers, the renewal
// every ttl/3, the redials other controllers' APIs forwarded, then taking
// or handing back hosts. One round trip, two when hosts change hands.
void Controller::tick() {
    if (stopping_) return;
    // Retried in a second while Redis is down, while a tick or acquire awaits its answer, or while
    // leases are being confirmed.
    if (!redis_->up() || tickBusy_ || holding_) return tickLater();
    tickBusy_ = true;
    const double t = now();
    const double ttl = fleet_.pool.leaseTtl;
    const long long nowMs = static_cast<long long>(unixNow() * 1000);
    std::vector<std::string> renewing;
    // Renewal every third of the ttl: with ttl 30 it goes out every 10 s, leaving two more chances
    // before a lease runs out.
    if (t - lastRenew_ >= ttl / 3) {
        renewing = heldNames();
        lastRenew_ = t;
    }
    redis_->pipeline(tickPipeline(leaseKeys_, nowMs, ttl, kDemandsPerTick, renewing),
                     [this, t, renewing](bool ok, std::vector<RedisValue>& replies) {
                         tickBusy_ = false;
                         if (stopping_) return;
                         std::optional<TickReply> reply;
                         if (ok) reply = readTick(replies, renewing.size());
                         // The heartbeat is a write: once it goes through, so do the others.
                         if (reply && std::none_of(replies.begin(), replies.end(), [](const RedisValue& v) {
                                 return v.type == RedisValue::Type::error;
                             }))
                             writesSucceedAgain();
                         if (!reply) {
                             // A tick that carried renewals and failed makes the next tick renew
                             // again.
                             if (!renewing.empty()) lastRenew_ = -1e9;  // at the next tick, then
                             return tickLater();
                         }
                         ticked(*reply, t, renewing);
                     });
}

void Controller::ticked(const TickReply& reply, double sentAt, const std::vector<std::string>& renewing) {
    // The controllers counted by the heartbeat; the mirror is told whether it shares the pool.
    owners_ = reply.controllers;
    mirror_->others(owners_ > 1);
    if (reply.renewed) {
        // A renewal refused as a whole is only logged. leaseUntil is not extended, so held hosts
        // stop being started once it passes.
        if (!reply.renewError.empty()) {
            log_.event(Level::error, "error", {{"error", reply.renewError}},
                       "error: lease renewal refused: " + reply.renewError);
        } else {
            std::vector<std::optional<std::string>> lost(renewing.size());
            for (const LostLease& l : reply.lost) lost[l.position] = l.holder;
            std::vector<std::pair<Host*, std::string>> gone;
            for (std::size_t k = 0; k < renewing.size(); ++k) {
                const HostPtr h = find(renewing[k]);
                if (!h || !h->run.held) continue;
                // A lease not lost gets its new end from when the tick was sent.
                if (lost[k]) gone.emplace_back(h.get(), lossReason(*h, *lost[k]));
                else h->leaseUntil = sentAt + fleet_.pool.leaseTtl - kLeaseMargin;
            }
            if (!gone.empty()) leasesLost(gone);
            changed();
        }
    }
    // Forwarded redials go through demand(), which passes over hosts not held here.
    for (const auto& [name, reason] : reply.demands) demand(name, reason);

    // A fresh start is only the first tick, and only when this controller is alone.
    const bool fresh = firstTick_ && owners_ == 1;
    firstTick_ = false;
    const LeasePlan plan = planLeases(heldCount(), fleetSize(), owners_);
    // acquire() schedules the next tick itself once its answer is in.
    if (plan.take > 0) return acquire(plan.take, fresh);
    if (plan.release > 0) releaseExtras(plan.release);
    tickLater();
}

void Controller::acquire(std::size_t count, bool fresh) {
    std::vector<std::string> tried;
    for (const HostPtr& h : hosts_)
        if (!h->run.held) tried.push_back(h->config.name);
    // Every host is held here, so there is nothing to take.
    if (tried.empty()) return tickLater();
    // Shuffled so that controllers taking at the same time do not contend for the same names in
    // the same order.
    std::shuffle(tried.begin(), tried.end(), random_);
    // Blocks tick() until the answer is in; the callback clears it and schedules the next tick on
    // every path.
    tickBusy_ = true;
    const double sentAt = now();
    redis_->pipeline({acquireCommand(leaseKeys_, tried, fleet_.pool.leaseTtl, count)},
                     [this, tried, sentAt, fresh](bool ok, std::vector<RedisValue>& replies) {
                         tickBusy_ = false;
                         if (stopping_) return;
                         if (ok && !replies.empty()) {
                             if (replies[0].type == RedisValue::Type::error)
                                 log_.event(Level::error, "error", {{"error", replies[0].str}},
                                            "error: lease script refused: " + replies[0].str);
                             else
                                 acquired(readAcquire(replies[0], tried.size()), tried, sentAt, fresh);
                         }
                         tickLater();
                     });
}

void Controller::acquired(const std::vector<TakenLease>& taken, const std::vector<std::string>& tried,
                          double sentAt, bool fresh) {
    std::vector<std::string> unwanted, withdraw, names;
    std::vector<HostRecord> records;
    std::size_t kept = 0, waiting = 0;
    const double nowUnix = unixNow();
    for (const TakenLease& lease : taken) {
        // position indexes tried, in the order it was sent.
        const std::string& name = tried[lease.position];
        const HostPtr h = find(name);
        // A host already held here is handed back too.
        if (!h || h->run.held) {  // gone by a reload meanwhile
            unwanted.push_back(name);
            continue;
        }
        // A missing or unreadable record counts as an empty one.
        const HostRecord was = parseRecord(lease.record).value_or(HostRecord{});
        const TakenRecord previous{was.state, was.published, was.lastRedial, was.proxy, lease.inHash};
        // takeOver decides from the previous holder's record whether the published proxy stays,
        // when the host is next due, and whether its entry is withdrawn.
        const TakeOver decision = takeOver(previous, fresh, nowUnix, fleet_.pool, draw());

        HostRun run;
        run.held = true;
        run.redials = was.redials;
        run.failures = was.failures;
        run.repeats = was.repeats;
        // The due time comes in wall-clock seconds and is moved onto the steady clock: due 5 s
        // from now gives now() + 5, unless a request closed here may still run until quietUntil.
        run.dueAt = std::max(now() + (decision.dueUnix - nowUnix), h->quietUntil);
        // A host is counted as waiting when either the quiet time or takeOver's due time lies
        // ahead, and only once.
        if (h->quietUntil > now()) ++waiting;
        h->ip = was.ip;
        h->region = was.region;
        h->elapsedMs = was.elapsedMs;
        h->lastRedial = was.lastRedial;
        h->proxy.clear();
        h->published = 0;
        if (decision.keepPublished) {
            run.published = true;
            run.state = was.state == "repeat" ? HostState::repeat : HostState::live;
            // The proxy is taken from the hash entry, not from the record.
            h->proxy = lease.inHash;
            h->published = was.published;
            ++kept;
        } else if (decision.dueUnix > nowUnix && h->quietUntil <= now()) {
            ++waiting;
        }
        if (decision.withdraw) withdraw.push_back(name);
        h->releasing = false;
        // The lease counts from the acquire's send time, less the margin.
        h->leaseUntil = sentAt + fleet_.pool.leaseTtl - kLeaseMargin;
        // A new cycle, so callbacks left from an earlier hold of this host do nothing.
        ++h->cycle;
        h->run = run;
        h->shown.reset();
        arm(h);
        records.push_back(record(*h));
        names.push_back(name);
    }
    // Leases won for hosts not wanted are released again; the answer is ignored.
    if (!unwanted.empty())
        redis_->pipeline({releaseCommand(leaseKeys_, unwanted)}, [](bool, std::vector<RedisValue>&) {});
    if (names.empty()) return;
    writer_.adopt(records, withdraw);

    const std::size_t held = heldCount(), share = leaseShare(fleetSize(), owners_);
    log_.event("lease",
               {{"taken", names}, {"kept_published", kept}, {"waiting", waiting}, {"fresh", fresh},
                {"held", held}, {"share", share}, {"controllers", owners_}},
               "leases: took " + std::to_string(names.size()) + (fresh ? " (fresh start)" : "") + ", " +
                   std::to_string(kept) + " kept published, " + std::to_string(waiting) +
                   " wait for a redial under way elsewhere; held " + std::to_string(held) + ", share " +
                   std::to_string(share) + " of " + std::to_string(fleetSize()) + " over " +
                   std::to_string(owners_) + " controllers: " + joined(names));
    changed();
}

// Hands back what is above the share: idle hosts now, busy ones once their
// cycle ends (they are not started again meanwhile).
void Controller::releaseExtras(std::size_t count) {
    // Idle hosts go first, and busy ones (in flight or demanded) make up the rest. With count 3,
    // one idle and four busy, the idle one is released now and two busy ones are marked releasing
    // for settle() to hand back.
    std::vector<Host*> idle, busy;
    for (const HostPtr& h : hosts_) {
        if (!h->run.held || h->releasing) continue;
        (h->run.inFlight || h->run.demanded ? busy : idle).push_back(h.get());
    }
    std::shuffle(idle.begin(), idle.end(), random_);
    if (idle.size() > count) idle.resize(count);
    for (std::size_t k = 0; k < busy.size() && idle.size() + k < count; ++k) {
        busy[k]->releasing = true;
        releasing_.push_back(find(busy[k]->config.name));
    }
    if (!idle.empty()) releaseNow(idle);
    changed();
}

void Controller::releaseNow(const std::vector<Host*>& hosts) {
    std::vector<std::string> names;
    // Dropped here before the release is sent, so nothing in this controller writes for them
    // afterwards.
    for (Host* h : hosts) {
        names.push_back(h->config.name);
        dropHost(*h);
    }
    // Queued behind this host's last publish, so the next holder reads it.
    redis_->pipeline({releaseCommand(leaseKeys_, names)}, [](bool, std::vector<RedisValue>&) {});
    log_.event("lease", {{"released", hosts.size()}, {"reason", "above the share"}, {"held", heldCount()}},
               "leases: released " + std::to_string(hosts.size()) + " above the share (held " +
                   std::to_string(heldCount()) + "): " + joined(names));
    changed();
}

// Not driven here any more: its request closed, its answers ignored, its
// address out of this controller's live set. Redis is the new holder's.
void Controller::dropHost(Host& h) {
    if (h.probe) {
        h.probe->cancel();
        h.probe.reset();
    }
    cancelCheck(h);
    h.hold.cancel();
    h.draining = false;
    // The request may outlive its cancel: one started at 100 s with timeout 20 keeps the host
    // quiet until 120 s plus kClockSlack.
    if (h.run.inFlight) {
        --inFlight_;
        // Closed here, the request may still run on the machine; whoever
        // holds the host next waits it out, this controller included.
        h.quietUntil = h.startedAt + fleet_.pool.timeout + kClockSlack;
    }
    h.due.cancel();
    ++h.cycle;
    h.releasing = false;
    h.leaseUntil = 0;
    h.proxy.clear();
    // The run is reset whole: not held, no lease, no proxy, and a new cycle so that every pending
    // callback for it is ignored.
    h.run = HostRun();
    h.run.held = false;
    h.shown.reset();
    writer_.forget(h.config.name);
}

std::string Controller::lossReason(const Host& h, const std::string& holder) const {
    // With no holder, the lease either ran out by this clock or its keys vanished before that.
    if (!holder.empty()) return "taken by " + holder;
    return h.leaseUntil <= now() ? "expired" : "keys gone";
}

void Controller::leasesLost(const std::vector<std::pair<Host*, std::string>>& lost) {
    // Grouped so that each reason gives one log line.
    std::map<std::string, std::vector<std::string>> byReason;
    for (const auto& [h, why] : lost) {
        byReason[why].push_back(h->config.name);
        dropHost(*h);
    }
    for (const auto& [why, names] : byReason)
        log_.event(Level::warning, "lease", {{"lost", names}, {"reason", why}, {"held", heldCount()}},
                   "leases: lost " + std::to_string(names.size()) + " (" + why + "), no longer driven here: " +
                       joined(names));
    changed();
}

// Each kind once, until writes succeed again; the pool is then written
// whole, since what failed meanwhile is not known.
void Controller::redisErrorReply(const std::string& command, const std::string& error) {
    lastRedisError_ = command + ": " + error;
    // Its script cache emptied (SCRIPT FLUSH, a restart behind a proxy).
    if (error.compare(0, 8, "NOSCRIPT") == 0) writer_.loadScripts();
    publishSnapshot();
    // errors_ reports a kind only the first time, until writes succeed again.
    if (!errors_.note(command, error)) return;
    log_.event(Level::error, "redis", {{"error", error}, {"command", command}},
               "redis error: " + command + " refused: " + error +
                   " (the pool is written again once writes succeed)");
}

void Controller::writesSucceedAgain() {
    // Nothing to repair when no error kind is pending, or during stop.
    if (!errors_.pending() || stopping_) return;
    errors_.clear();
    lastRedisError_.clear();
    log_.event(Level::warning, "redis", {{"repair", true}},
               "redis takes writes again: the pool is written again");
    // What failed meanwhile is unknown, so the whole pool is written again.
    rewrite();
}

// -- reload -----------------------------------------------------------------------

void Controller::reload(const Fleet& next, std::shared_ptr<asio::ssl::context> checkTls) {
    ReloadPlan plan = planReload(fleet_, next);
    // [check] applies at once: the next check runs with it; published
    // proxies are checked again from now on when it came in.
    const bool checksStart = plan.check && !fleet_.check;
    fleet_.check = plan.check;
    checkTls_ = std::move(checkTls);
    if (checksStart)
        for (const HostPtr& h : hosts_)
            if (h->run.published && h->run.held && !h->run.inFlight)
                if (auto at = firstRecheckAt(now(), fleet_.check->interval, draw())) armRecheck(h, *at);
    for (const std::string& k : plan.restartOnly)
        log_.event(Level::warning, "reload", {{"ignored", k}, {"reason", "needs a restart"}},
                   "reload: [pool] " + k + " changed; it takes a restart, the old one stays");
    const bool newInterval = plan.pool.interval != fleet_.pool.interval || plan.pool.jitter != fleet_.pool.jitter;
    fleet_.pool = plan.pool;
    // Live hosts wait out the new interval from their publish, not the old one.
    if (newInterval)
        for (const HostPtr& h : hosts_)
            if (h->run.published && !h->run.inFlight && h->run.held) {
                // Due at publish time plus the new interval: a host published 100 s ago with a new
                // interval of 300 s is due in 200 s. A time already past makes arm() queue it at
                // once.
                h->run.dueAt = now() + (h->published + intervalSeconds(fleet_.pool, draw()) - unixNow());
                arm(h);
            }

    // Only the holder writes a host's entries; the others reload too.
    std::vector<std::string> held, local, release;
    std::size_t closed = 0;
    for (const std::string& name : plan.removed) {
        auto it = byName_.find(name);
        if (it == byName_.end()) continue;
        Host& h = *it->second;
        // With leases, the host's entries are removed under its lease and the lease is handed
        // back; without them, the host is removed locally only.
        if (h.run.held) {
            if (leased()) {
                held.push_back(name);
                release.push_back(name);
            } else {
                local.push_back(name);
            }
        }
        // Counted before dropHost() cancels the probe.
        if (h.probe) ++closed;
        dropHost(h);
        // Erased from hosts_ while the iterator still holds the pointer, and from byName_ after.
        hosts_.erase(std::find(hosts_.begin(), hosts_.end(), it->second));
        byName_.erase(it);
    }
    for (const HostConfig& config : plan.changed) {
        Host& h = *byName_.at(config.name);
        // A host in flight gets its new configuration at its next redial start, when startRedial()
        // applies nextConfig.
        if (h.run.inFlight) {
            h.nextConfig = config;
        } else {
            h.config = config;
            h.shown.reset();
        }
    }
    for (const HostConfig& config : plan.added) addHost(config);
    fleet_.hosts = next.hosts;
    writer_.remove(held, local);
    // With Redis down, the released hosts' leases run to their ttl.
    if (!release.empty() && redis_->up())
        redis_->pipeline({releaseCommand(leaseKeys_, release)}, [](bool, std::vector<RedisValue>&) {});

    // Names taken from either strings or host configurations, for the log.
    auto names = [](const auto& list) {
        std::vector<std::string> out;
        for (const auto& item : list) {
            if constexpr (std::is_same_v<std::decay_t<decltype(item)>, std::string>) out.push_back(item);
            else out.push_back(item.name);
        }
        return out;
    };
    auto listed = [](const std::vector<std::string>& list) { return list.empty() ? std::string("none") : joined(list); };
    const auto added = names(plan.added), removed = names(plan.removed), changedNames = names(plan.changed);
    log_.event("reload",
               {{"added", added}, {"removed", removed}, {"changed", changedNames}, {"closed", closed},
                {"released", release.size()}, {"fleet", fleetSize()}},
               "reload: " + std::to_string(fleetSize()) + " hosts; added " + listed(added) + "; removed " +
                   listed(removed) + " (" + std::to_string(closed) + " requests under way closed, " +
                   std::to_string(release.size()) + " leases released); changed " + listed(changedNames) +
                   " (at their next redial)");
    changed();
    // Built at once, so the new fleet shows without waiting out kSnapshotEvery.
    buildSnapshot();
}

}  // namespace dialpool
