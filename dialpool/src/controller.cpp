#include "controller.h"

#include <asio/connect.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/write.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>

#include "reload.h"

namespace dialpool {

namespace {

constexpr auto kPruneEvery = std::chrono::seconds(60);
constexpr int kPruneBatch = 1000;
constexpr auto kTickEvery = std::chrono::seconds(1);
constexpr double kLeaseMargin = 0.5;  // s: ours ends this much before Redis lets it go
constexpr double kForever = std::numeric_limits<double>::infinity();
constexpr int kDemandsPerTick = 100;
constexpr double kSettleEvery = 0.005;  // s

std::chrono::steady_clock::duration seconds(double s) {
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(s));
}

double millis(double s) { return std::round(s * 1000 * 1000) / 1000; }

std::string unixMs(double unixSeconds) { return std::to_string(static_cast<long long>(unixSeconds * 1000)); }

// KEY:seen values are "UNIX_MS NAME".
std::optional<Sighting> parseSighting(const RedisValue& value) {
    if (value.type != RedisValue::Type::string) return std::nullopt;
    std::size_t space = value.str.find(' ');
    try {
        Sighting s;
        s.unixSeconds = std::stoll(value.str.substr(0, space)) / 1000.0;
        if (space != std::string::npos) s.host = value.str.substr(space + 1);
        return s;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Records and events are written on every redial; built by hand they cost
// a fraction of a JSON tree. Text beyond ASCII goes through the library,
// which replaces invalid UTF-8.
void appendJson(std::string& out, std::string_view text) {
    bool plain = true;
    for (unsigned char c : text)
        if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') {
            plain = false;
            break;
        }
    if (!plain) {
        out += nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        return;
    }
    out += '"';
    out += text;
    out += '"';
}

// As the library writes a double: shortest round trip, ".0" when whole.
void appendJson(std::string& out, double value) {
    if (!std::isfinite(value)) {
        out += "null";
        return;
    }
    char buf[32];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
    std::string_view text(buf, static_cast<std::size_t>(end - buf));
    out += text;
    if (text.find_first_of(".e") == std::string_view::npos) out += ".0";
}

template <typename Int>
void appendInt(std::string& out, Int value) {
    char buf[24];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
    out.append(buf, end);
}

// One flat JSON object, field by field.
class FlatJson {
public:
    explicit FlatJson(std::size_t capacity) {
        out_.reserve(capacity);
        out_ += '{';
    }
    FlatJson& text(std::string_view key, std::string_view value) {
        name(key);
        appendJson(out_, value);
        return *this;
    }
    FlatJson& number(std::string_view key, double value) {
        name(key);
        appendJson(out_, value);
        return *this;
    }
    template <typename Int>
    FlatJson& integer(std::string_view key, Int value) {
        name(key);
        appendInt(out_, value);
        return *this;
    }
    std::string finish() {
        out_ += '}';
        return std::move(out_);
    }

private:
    void name(std::string_view key) {
        if (out_.size() > 1) out_ += ',';
        out_ += '"';
        out_ += key;
        out_ += "\":";
    }
    std::string out_;
};

std::string eventJson(const RedialEvent& e) {
    return FlatJson(128)
        .number("t", e.t)
        .text("host", e.host)
        .number("seconds", e.seconds)
        .text("outcome", e.outcome)
        .text("ip", e.ip)
        .finish();
}

}  // namespace

struct Controller::Request {
    explicit Request(asio::io_context& io) : socket(io), deadline(io), resolver(io) {}
    asio::ip::tcp::socket socket;
    asio::steady_timer deadline;
    asio::ip::tcp::resolver resolver;
    std::string received;
    std::array<char, 512> chunk{};
    bool done = false;
};

Controller::Controller(asio::io_context& io, Fleet fleet, Logger& log, std::string owner)
    : io_(io),
      fleet_(std::move(fleet)),
      startPool_(fleet_.pool),
      log_(log),
      owner_(std::move(owner)),
      wake_(io),
      prune_(io),
      tick_(io),
      snapshotTimer_(io),
      epoch_(std::chrono::steady_clock::now()),
      random_(std::random_device{}()),
      seedRetry_(io),
      settleTimer_(io) {
    if (fleet_.pool.redis) {
        redis_ = std::make_unique<RedisLink>(io_, *fleet_.pool.redis);
        subscriber_ = std::make_unique<RedisLink>(io_, *fleet_.pool.redis);
    }
    for (const HostConfig& config : fleet_.hosts) addHost(config);
    holding_ = leased();
    buildSnapshot();
}

Controller::~Controller() = default;

// A new host is due at once, as soon as it is held.
void Controller::addHost(const HostConfig& config) {
    byName_[config.name] = hosts_.size();
    Host host;
    host.config = config;
    // Without Redis there is nobody to share with.
    host.held = !leased();
    host.leaseUntil = leased() ? 0 : kForever;
    hosts_.push_back(std::move(host));
    HostRun run;
    run.held = !leased();
    runs_.push_back(run);
}

double Controller::now() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - epoch_).count();
}

double Controller::draw() { return std::uniform_real_distribution<double>(0, 1)(random_); }

std::size_t Controller::liveCount() const {
    return static_cast<std::size_t>(
        std::count_if(runs_.begin(), runs_.end(), [](const HostRun& r) { return r.published; }));
}

std::size_t Controller::heldCount() const {
    return static_cast<std::size_t>(
        std::count_if(hosts_.begin(), hosts_.end(), [](const Host& h) { return h.held && !h.removed; }));
}

void Controller::syncLive(std::size_t i) {
    const Host& h = hosts_[i];
    if (runs_[i].published && h.held && !h.removed) live_.set(h.config.name, h.proxy, h.region);
    else live_.erase(h.config.name);
}

void Controller::start() {
    const PoolConfig& pool = fleet_.pool;
    std::string where = pool.redis ? "redis " + pool.redis->host + ":" + std::to_string(pool.redis->port) + "/" +
                                         std::to_string(pool.redis->db) + " key " + pool.key
                                   : std::string("memory only");
    log_.event("start",
               {{"fleet", fleetSize()},
                {"owner", owner_},
                {"redis", pool.redis ? pool.redis->host + ":" + std::to_string(pool.redis->port) : ""},
                {"key", pool.key},
                {"interval", pool.interval},
                {"timeout", pool.timeout},
                {"max_concurrent", pool.maxConcurrent},
                {"min_live", pool.minLive},
                {"lease_ttl", pool.redis ? nlohmann::ordered_json(pool.leaseTtl) : nlohmann::ordered_json(nullptr)}},
               "start: " + std::to_string(hosts_.size()) + " hosts, " + where + ", owner " + owner_ +
                   (pool.redis ? ", lease ttl " + oneDecimal(pool.leaseTtl) + " s" : ""));
    if (redis_) {
        redis_->onUp = [this] { redisUp(); };
        redis_->onDown = [this](const std::string& why, double retryIn) { redisDown(why, retryIn); };
        redis_->start();
        subscriber_->onUp = [this] {
            subscriber_->subscribe(key(":pool"), owner_ + "\n", [this](RedisValue& push) { poolPushed(push); });
        };
        subscriber_->onDown = [this](const std::string&, double) {
            subscribed_ = false;
            mirrorLost();
        };
        subscriber_->start();
        tickLater();
    }
    pruneLater();
    settle();
}

void Controller::stop(std::function<void()> done) {
    stopping_ = true;
    wake_.cancel();
    prune_.cancel();
    tick_.cancel();
    snapshotTimer_.cancel();
    settleTimer_.cancel();
    mirrorLost();
    if (subscriber_) subscriber_->stop();
    std::size_t open = 0;
    for (std::size_t i = 0; i < hosts_.size(); ++i)
        if (auto request = hosts_[i].request) {
            closeRequest(i, *request);
            ++open;
        }
    log_.event("stop", {{"closed", open}}, "stop: " + std::to_string(open) + " requests under way closed");
    buildSnapshot();
    if (!redis_) return asio::post(io_, std::move(done));
    redis_->onClosed = std::move(done);
    if (!redis_->up()) return redis_->stop();
    // The others take these hosts at their next tick, not after the ttl. A
    // redial closed above says so in its record (redialling since), so the
    // next holder waits for it to time out on the machine.
    std::vector<RedisCommand> commands;
    RedisCommand release{"EVAL", kReleaseScript, "0"};
    std::size_t held = 0;
    for (std::size_t i = 0; i < hosts_.size(); ++i)
        if (hosts_[i].held && !hosts_[i].removed) {
            release.push_back(leaseKey(i));
            ++held;
        }
    release[2] = std::to_string(held);
    release.push_back(owner_);
    if (held) commands.push_back(std::move(release));
    commands.push_back({"ZREM", key(":owners"), owner_});
    redis_->pipeline(std::move(commands), [this, held](bool ok, std::vector<RedisValue>&) {
        log_.event("lease", {{"released", ok ? held : 0}, {"reason", "stop"}},
                   ok ? "leases: " + std::to_string(held) + " released at stop"
                      : "leases: not released at stop (redis did not answer); they end with their ttl");
        redis_->stop();
    });
}

SnapshotPtr Controller::snapshot() const {
    std::lock_guard<std::mutex> lock(snapshotMutex_);
    return snapshot_;
}

// Decisions and the snapshot follow every change: on the next loop turn,
// or, under a busy fleet, at most every kSettleEvery (each settle looks at
// every host; a redial starting a few ms later changes nothing).
void Controller::changed() {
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
    settleTimer_.async_wait([this](const asio::error_code& ec) {
        settlePosted_ = false;
        if (!ec) settle();
    });
}

void Controller::settle() {
    if (stopping_) return;
    lastSettle_ = now();
    if (holding_) return publishSnapshot();
    const double t = now();
    std::vector<std::size_t> handBack;
    for (std::size_t i = 0; i < hosts_.size(); ++i) {
        const Host& h = hosts_[i];
        runs_[i].held = h.held && !h.removed && !h.releasing && h.leaseUntil > t;
        if (h.releasing && h.held && !runs_[i].inFlight) handBack.push_back(i);
    }
    if (!handBack.empty()) releaseNow(handBack);
    ScheduleDecision decision = schedule(runs_, t, fleet_.pool.maxConcurrent, fleet_.pool.minLive);
    for (std::size_t i : decision.start) startRedial(i);
    publishSnapshot();
    if (decision.wakeAt) {
        wake_.expires_at(epoch_ + seconds(*decision.wakeAt));
        wake_.async_wait([this](const asio::error_code& ec) {
            if (!ec) settle();
        });
    } else {
        wake_.cancel();
    }
}

// A whole copy costs O(fleet); under a busy fleet it is made at most every
// kSnapshotEvery. What must be exact at once (the live set) is kept apart.
void Controller::publishSnapshot() {
    const double t = now();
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
    for (const char* state : kStates) m.hostsByState[state] = 0;
    std::uint64_t held = 0;
    for (std::size_t i = 0; i < hosts_.size(); ++i) {
        const Host& h = hosts_[i];
        const HostRun& r = runs_[i];
        if (h.removed) continue;
        if (!h.held) {
            HostView v;
            v.name = h.config.name;
            v.address = h.config.address;
            v.port = h.config.port;
            v.proxyPort = h.config.proxyPort;
            v.state = "unknown";
            snap->hosts.push_back(std::move(v));
            continue;
        }
        ++held;
        HostView v;
        v.name = h.config.name;
        v.address = h.config.address;
        v.port = h.config.port;
        v.proxyPort = h.config.proxyPort;
        v.state = stateName(r.state);
        v.ip = h.ip;
        v.region = h.region;
        v.proxy = r.published ? h.proxy : "";
        v.published = r.published ? h.published : 0;
        v.lastRedial = h.lastRedial;
        v.elapsedMs = h.elapsedMs;
        v.redials = r.redials;
        v.failures = r.failures;
        v.repeats = r.repeats;
        v.owner = owner_;
        if (r.published) ++snap->live;
        ++m.hostsByState[v.state];
        snap->hosts.push_back(std::move(v));
    }
    m.redialsByOutcome = redialsByOutcome_;
    m.redialSeconds = redialSeconds_;
    m.live = snap->live;
    m.repeatsTotal = repeatsTotal_;
    m.redisUp = snap->redisUp;
    m.leasesHeld = leased() ? held : 0;
    m.redisRoundTrips = redis_ ? redis_->roundTrips() : 0;
    std::lock_guard<std::mutex> lock(snapshotMutex_);
    snapshot_ = std::move(snap);
}

// The host's record in KEY:hosts (RECORD in the design).
std::string Controller::recordText(std::size_t i) const {
    const Host& h = hosts_[i];
    const HostRun& r = runs_[i];
    return FlatJson(384)
        .text("name", h.config.name)
        .text("address", h.config.address)
        .integer("port", h.config.port)
        .integer("proxy_port", h.config.proxyPort)
        .text("state", stateName(r.state))
        .text("ip", h.ip)
        .text("region", h.region)
        .text("proxy", r.published ? std::string_view(h.proxy) : std::string_view())
        .number("published", r.published ? h.published : 0.0)
        .number("last_redial", h.lastRedial)
        .integer("elapsed_ms", h.elapsedMs)
        .integer("redials", r.redials)
        .integer("failures", r.failures)
        .integer("repeats", r.repeats)
        .text("owner", owner_)
        .finish();
}

// Few distinct regions come back from a fleet; each is converted once.
const std::string& Controller::regionText(const std::string& gbk) {
    auto it = regions_.find(gbk);
    if (it != regions_.end()) return it->second;
    if (regions_.size() >= kRegionsKept) regions_.clear();
    return regions_.emplace(gbk, gbkToUtf8(gbk)).first->second;
}

void Controller::startRedial(std::size_t i) {
    Host& h = hosts_[i];
    if (h.nextConfig) {
        h.config = *h.nextConfig;
        h.nextConfig.reset();
    }
    beginRedial(runs_[i]);
    syncLive(i);
    const std::uint64_t cycle = ++h.cycle;
    h.lastRedial = unixNow();
    h.startedAt = now();
    mirrorSet(h.config.name, "");
    changed();
    if (!redis_ || !redis_->up()) return sendRequest(i);
    // Withdrawn before the request goes out; a lost link withdraws it too
    // (the hash is rewritten when it is back). The record says since when
    // it is redialling, for whoever holds the host next.
    redis_->pipeline({{"HDEL", key(), h.config.name},
                      announce({{h.config.name, ""}}),
                      {"HSET", key(":hosts"), h.config.name, recordText(i)}},
                     [this, i, cycle](bool, std::vector<RedisValue>&) {
                         if (hosts_[i].cycle != cycle) return;
                         if (!stopping_) sendRequest(i);
                     });
}

void Controller::sendRequest(std::size_t i) {
    Host& h = hosts_[i];
    auto request = std::make_shared<Request>(io_);
    h.request = request;
    request->deadline.expires_after(seconds(fleet_.pool.timeout));
    request->deadline.async_wait([this, i, request](const asio::error_code& ec) {
        if (ec || request->done) return;
        failed(i, request, Outcome::silence,
               request->received.empty() ? "" : "after " + hexBytes(request->received));
    });
    asio::error_code ec;
    asio::ip::address_v4 address = asio::ip::make_address_v4(h.config.address, ec);
    if (!ec) {
        request->socket.async_connect(asio::ip::tcp::endpoint(address, h.config.port),
                                      [this, i, request](const asio::error_code& error) {
                                          if (request->done) return;
                                          if (error) return failed(i, request, Outcome::refused, error.message());
                                          connected(i, request);
                                      });
        return;
    }
    request->resolver.async_resolve(
        h.config.address, std::to_string(h.config.port),
        [this, i, request](const asio::error_code& error, asio::ip::tcp::resolver::results_type results) {
            if (request->done) return;
            if (error) return failed(i, request, Outcome::refused, "cannot resolve: " + error.message());
            asio::async_connect(request->socket, results,
                                [this, i, request](const asio::error_code& e, const asio::ip::tcp::endpoint&) {
                                    if (request->done) return;
                                    if (e) return failed(i, request, Outcome::refused, e.message());
                                    connected(i, request);
                                });
        });
}

void Controller::connected(std::size_t i, const std::shared_ptr<Request>& request) {
    asio::async_write(request->socket, asio::buffer("\n", 1),
                      [this, i, request](const asio::error_code& error, std::size_t) {
                          if (request->done) return;
                          if (error) return failed(i, request, Outcome::dropped, error.message());
                          readMore(i, request);
                      });
}

void Controller::readMore(std::size_t i, const std::shared_ptr<Request>& request) {
    request->socket.async_read_some(
        asio::buffer(request->chunk), [this, i, request](const asio::error_code& error, std::size_t n) {
            if (request->done) return;
            request->received.append(request->chunk.data(), n);
            Reply reply = parseReply(request->received);
            switch (reply.kind) {
            case ReplyKind::ip: return gotIp(i, request, reply);
            case ReplyKind::timeout1: return failed(i, request, Outcome::timeout1, "", reply.elapsedMs);
            case ReplyKind::timeout2: return failed(i, request, Outcome::timeout2, "", reply.elapsedMs);
            case ReplyKind::garbage: return failed(i, request, Outcome::garbage, hexBytes(request->received));
            case ReplyKind::incomplete: break;
            }
            if (error) {
                std::string detail = error == asio::error::eof ? "closed" : error.message();
                if (!request->received.empty()) detail += " after " + hexBytes(request->received);
                return failed(i, request, Outcome::dropped, detail);
            }
            readMore(i, request);
        });
}

void Controller::closeRequest(std::size_t i, Request& request) {
    request.done = true;
    asio::error_code ignored;
    request.deadline.cancel();
    request.resolver.cancel();
    request.socket.close(ignored);
    hosts_[i].request.reset();
}

void Controller::count(Outcome outcome, double secs) {
    ++redialsByOutcome_[outcomeName(outcome)];
    redialSeconds_.observe(secs);
}

RedialEvent Controller::addEvent(std::size_t i, double secs, Outcome outcome, const std::string& ip) {
    RedialEvent e{unixNow(), hosts_[i].config.name, std::round(secs * 1000) / 1000, outcomeName(outcome), ip};
    events_.push_back(e);
    while (!events_.empty() && (events_.size() > kEventsKept || events_.front().t < e.t - kEventsSeconds))
        events_.pop_front();
    return e;
}

std::vector<RedialEvent> Controller::eventsSince(double unixSince) const {
    std::vector<RedialEvent> out;
    const double floor = std::max(unixSince, unixNow() - kEventsSeconds);
    for (const RedialEvent& e : events_)
        if (e.t >= floor) out.push_back(e);
    return out;
}

void Controller::failed(std::size_t i, const std::shared_ptr<Request>& request, Outcome outcome,
                        const std::string& detail, std::optional<std::int64_t> elapsedMs) {
    closeRequest(i, *request);
    Host& h = hosts_[i];
    const double secs = now() - h.startedAt;
    if (elapsedMs) h.elapsedMs = *elapsedMs;
    const double wait = finishWithFailure(runs_[i], now(), draw());
    syncLive(i);
    count(outcome, secs);
    RedialEvent event = addEvent(i, secs, outcome, "");
    const std::size_t live = liveCount();

    std::string text = h.config.name + " redial " + oneDecimal(secs) + " s -> " + outcomeName(outcome);
    if (!detail.empty()) text += " (" + detail + ")";
    text += ", " + std::string(stateName(runs_[i].state)) + ", retry in " + oneDecimal(wait) + " s (live " +
            std::to_string(live) + "/" + std::to_string(fleetSize()) + ")";
    nlohmann::ordered_json fields = {{"host", h.config.name},
                                     {"seconds", event.seconds},
                                     {"outcome", outcomeName(outcome)},
                                     {"state", stateName(runs_[i].state)},
                                     {"failures_in_a_row", runs_[i].failuresInARow},
                                     {"retry_s", std::round(wait * 10) / 10},
                                     {"live", live},
                                     {"fleet", fleetSize()}};
    if (elapsedMs) fields["elapsed_ms"] = *elapsedMs;
    if (outcome == Outcome::garbage) fields["hex"] = detail;
    else if (!detail.empty()) fields["detail"] = detail;
    log_.event("redial", std::move(fields), text);

    if (redis_ && redis_->up()) {
        redis_->pipeline({{"HSET", key(":hosts"), h.config.name, recordText(i)},
                          {"LPUSH", key(":events"), eventJson(event)},
                          {"LTRIM", key(":events"), "0", std::to_string(kEventsKept - 1)}},
                         [this, event](bool ok, std::vector<RedisValue>&) {
                             if (!ok && !stopping_) unsentEvents_.push_back(event);
                         });
    } else {
        unsentEvents_.push_back(event);
    }
    changed();
}

void Controller::gotIp(std::size_t i, const std::shared_ptr<Request>& request, const Reply& reply) {
    closeRequest(i, *request);
    const double replyAt = now();
    const double secs = replyAt - hosts_[i].startedAt;
    if (!redis_ || !redis_->up()) return judge(i, reply, secs, replyAt, std::nullopt);
    // The history is shared through Redis; memory alone misses what other
    // runs saw.
    redis_->pipeline({{"HGET", key(":seen"), reply.ip}},
                     [this, i, reply, secs, replyAt, cycle = hosts_[i].cycle](bool ok, std::vector<RedisValue>& replies) {
                         // A host lost or removed meanwhile is not published.
                         if (stopping_ || hosts_[i].cycle != cycle) return;
                         std::optional<Sighting> stored;
                         if (ok && !replies.empty()) stored = parseSighting(replies[0]);
                         judge(i, reply, secs, replyAt, stored);
                     });
}

void Controller::judge(std::size_t i, const Reply& reply, double secs, double replyAt,
                       std::optional<Sighting> stored) {
    Host& h = hosts_[i];
    HostRun& run = runs_[i];
    const PoolConfig& pool = fleet_.pool;
    const double nowUnix = unixNow();
    std::optional<Sighting> seen = history_.lastSeen(reply.ip);
    if (stored && (!seen || stored->unixSeconds > seen->unixSeconds)) seen = stored;
    const int inARow = run.repeatsInARow;
    const RepeatVerdict verdict = judgeRepeat(seen, nowUnix, pool.repeatWindow, inARow, pool.maxRepeats);
    history_.record(reply.ip, nowUnix, h.config.name);
    const Outcome outcome = finishWithIp(run, verdict, now(), pool, draw());
    if (verdict != RepeatVerdict::fresh) ++repeatsTotal_;

    h.ip = reply.ip;
    h.region = regionText(reply.region);
    h.elapsedMs = reply.elapsedMs;
    if (run.published) {
        h.proxy = reply.ip + ":" + std::to_string(h.config.proxyPort);
        h.published = nowUnix;
        mirrorSet(h.config.name, h.proxy);
    }
    syncLive(i);
    count(outcome, secs);
    RedialEvent event = addEvent(i, secs, outcome, reply.ip);
    const Sighting sighting{nowUnix, h.config.name};

    // The log line waits for Redis' answer so that it can say how long the
    // publish took.
    auto logIt = [this, i, event, verdict, inARow, seen, elapsedMs = reply.elapsedMs](std::optional<double> publishMs) {
        const Host& host = hosts_[i];
        const HostRun& r = runs_[i];
        const std::size_t live = liveCount();
        // One redial, one line: only the form that is written is built.
        if (log_.format() == LogFormat::json) {
            nlohmann::ordered_json fields = {{"host", host.config.name},
                                             {"seconds", event.seconds},
                                             {"outcome", event.outcome},
                                             {"state", stateName(r.state)},
                                             {"ip", event.ip},
                                             {"region", host.region},
                                             {"proxy", r.published ? host.proxy : ""},
                                             {"elapsed_ms", elapsedMs},
                                             {"repeat", verdict != RepeatVerdict::fresh},
                                             {"repeats_in_a_row", verdict == RepeatVerdict::fresh ? 0 : inARow + 1}};
            if (seen && verdict != RepeatVerdict::fresh) fields["seen_on"] = seen->host;
            fields["publish_ms"] = publishMs ? nlohmann::ordered_json(*publishMs) : nlohmann::ordered_json(nullptr);
            fields["live"] = live;
            fields["fleet"] = fleetSize();
            return log_.event("redial", std::move(fields), "");
        }
        std::string text = host.config.name + " redial " + oneDecimal(event.seconds) + " s -> " + event.ip;
        if (!host.region.empty()) text += " " + host.region;
        if (verdict == RepeatVerdict::redialAgain)
            text += ", a repeat (seen on " + seen->host + " " + oneDecimal(unixNow() - seen->unixSeconds) +
                    " s ago), redialling again (" + std::to_string(inARow + 1) + "/" +
                    std::to_string(fleet_.pool.maxRepeats) + ")";
        else if (verdict == RepeatVerdict::publishFlagged)
            text += ", a repeat " + std::to_string(inARow + 1) + " times in a row, published anyway";
        text += " (live " + std::to_string(live) + "/" + std::to_string(fleetSize()) + ")";
        log_.event("redial", nlohmann::ordered_json::object(), text);
    };

    if (redis_ && redis_->up()) {
        std::vector<RedisCommand> commands;
        if (run.published) {
            commands.push_back({"HSET", key(), h.config.name, h.proxy});
            commands.push_back(announce({{h.config.name, h.proxy}}));
        }
        commands.push_back({"HSET", key(":hosts"), h.config.name, recordText(i)});
        commands.push_back({"HSET", key(":seen"), reply.ip, unixMs(nowUnix) + " " + h.config.name});
        commands.push_back({"ZADD", key(":seen:t"), unixMs(nowUnix), reply.ip});
        commands.push_back({"LPUSH", key(":events"), eventJson(event)});
        commands.push_back({"LTRIM", key(":events"), "0", std::to_string(kEventsKept - 1)});
        redis_->pipeline(std::move(commands), [this, replyAt, logIt, event, ip = reply.ip, sighting](
                                                  bool ok, std::vector<RedisValue>&) {
            if (stopping_) return;
            if (!ok) {
                unsentSightings_.emplace_back(ip, sighting);
                unsentEvents_.push_back(event);
                return logIt(std::nullopt);
            }
            logIt(millis(now() - replyAt));
        });
    } else {
        unsentSightings_.emplace_back(reply.ip, sighting);
        unsentEvents_.push_back(event);
        logIt(std::nullopt);
    }
    changed();
}

Controller::Demand Controller::demand(const std::string& name, const std::string& reason) {
    auto it = byName_.find(name);
    if (it == byName_.end()) return Demand::unknown;
    if (!hosts_[it->second].held || hosts_[it->second].releasing) return Demand::elsewhere;
    if (stopping_ || !demandRedial(runs_[it->second], now())) return Demand::underWay;
    log_.event("demand", {{"host", name}, {"reason", reason}}, name + " redial asked for (" + reason + ")");
    changed();
    return Demand::accepted;
}

std::optional<std::string> Controller::ban(const std::string& proxy, Demand& result) {
    for (std::size_t i = 0; i < hosts_.size(); ++i)
        if (runs_[i].published && hosts_[i].held && !hosts_[i].removed && hosts_[i].proxy == proxy) {
            result = demand(hosts_[i].config.name, "ban of " + proxy);
            return hosts_[i].config.name;
        }
    result = Demand::unknown;
    return std::nullopt;
}

// Leases still ours are kept (taken back if Redis lost them while they
// were valid); the others are dropped before anything is written.
void Controller::redisUp() {
    if (stopping_) return;
    std::vector<std::size_t> keep, lapsed;
    const double t = now();
    for (std::size_t i = 0; i < hosts_.size(); ++i)
        if (hosts_[i].held && !hosts_[i].removed) (hosts_[i].leaseUntil > t ? keep : lapsed).push_back(i);
    if (!lapsed.empty()) leasesLost(lapsed, "they ended while redis was away");
    if (keep.empty()) {
        rewrite();
        return tick();
    }
    holding_ = true;
    redis_->pipeline({renewCommand(keep, true)}, [this, keep, sentAt = t](bool ok, std::vector<RedisValue>& replies) {
        if (stopping_ || !ok || replies.empty()) return;
        std::vector<std::size_t> lost;
        for (const RedisValue& position : replies[0].elements)
            if (position.integer >= 1 && static_cast<std::size_t>(position.integer) <= keep.size())
                lost.push_back(keep[position.integer - 1]);
        for (std::size_t i : keep) hosts_[i].leaseUntil = sentAt + fleet_.pool.leaseTtl - kLeaseMargin;
        if (!lost.empty()) leasesLost(lost, "held by another controller");
        lastRenew_ = sentAt;
        rewrite();
        tick();
    });
}

// Whatever Redis held before for this controller's hosts is replaced by
// what it knows: the hash equals its live set; names not in the fleet are
// cleared.
void Controller::rewrite() {
    std::vector<RedisCommand> commands;
    RedisCommand del{"HDEL", key()}, set{"HSET", key()}, records{"HSET", key(":hosts")};
    std::vector<PoolChange> changes;
    for (std::size_t i = 0; i < hosts_.size(); ++i) {
        if (!hosts_[i].held || hosts_[i].removed) continue;
        const std::string& name = hosts_[i].config.name;
        if (runs_[i].published) {
            set.push_back(name);
            set.push_back(hosts_[i].proxy);
            changes.push_back({name, hosts_[i].proxy});
        } else {
            del.push_back(name);
            changes.push_back({name, ""});
        }
        mirrorSet(name, changes.back().proxy);
        records.push_back(name);
        records.push_back(recordText(i));
    }
    if (del.size() > 2) commands.push_back(std::move(del));
    if (set.size() > 2) commands.push_back(std::move(set));
    if (!changes.empty()) commands.push_back(announce(changes));
    if (records.size() > 2) commands.push_back(std::move(records));
    if (!unsentSightings_.empty()) {
        RedisCommand seen{"HSET", key(":seen")}, times{"ZADD", key(":seen:t")};
        for (const auto& [ip, s] : unsentSightings_) {
            seen.insert(seen.end(), {ip, unixMs(s.unixSeconds) + " " + s.host});
            times.insert(times.end(), {unixMs(s.unixSeconds), ip});
        }
        commands.push_back(std::move(seen));
        commands.push_back(std::move(times));
    }
    if (!unsentEvents_.empty()) {
        RedisCommand push{"LPUSH", key(":events")};
        for (const RedialEvent& e : unsentEvents_) push.push_back(eventJson(e));
        commands.push_back(std::move(push));
        commands.push_back({"LTRIM", key(":events"), "0", std::to_string(kEventsKept - 1)});
    }
    const std::size_t sightings = unsentSightings_.size(), events = unsentEvents_.size();
    unsentSightings_.clear();
    unsentEvents_.clear();
    commands.push_back({"HKEYS", key()});
    commands.push_back({"HKEYS", key(":hosts")});
    holding_ = false;  // withdrawals from here on queue behind the rewrite
    redis_->pipeline(std::move(commands), [this, sightings, events](bool ok, std::vector<RedisValue>& replies) {
        if (stopping_ || !ok || replies.size() < 2) return;
        std::vector<std::string> stale;
        RedisCommand delLive{"HDEL", key()}, delRecords{"HDEL", key(":hosts")};
        for (std::size_t k : {replies.size() - 2, replies.size() - 1})
            for (const RedisValue& name : replies[k].elements)
                if (!byName_.count(name.str)) {
                    (k == replies.size() - 2 ? delLive : delRecords).push_back(name.str);
                    if (std::find(stale.begin(), stale.end(), name.str) == stale.end()) stale.push_back(name.str);
                }
        std::vector<RedisCommand> cleanup;
        if (delLive.size() > 2) {
            std::vector<PoolChange> gone;
            for (std::size_t k = 2; k < delLive.size(); ++k) {
                gone.push_back({delLive[k], ""});
                mirrorSet(delLive[k], "");
            }
            cleanup.push_back(std::move(delLive));
            cleanup.push_back(announce(gone));
        }
        if (delRecords.size() > 2) cleanup.push_back(std::move(delRecords));
        if (!cleanup.empty()) redis_->pipeline(std::move(cleanup), [](bool, std::vector<RedisValue>&) {});
        const std::size_t live = liveCount();
        std::string names;
        for (const std::string& s : stale) names += (names.empty() ? "" : ", ") + s;
        log_.event("redis", {{"up", true}, {"live", live}, {"fleet", fleetSize()}, {"stale", stale},
                             {"sightings", sightings}, {"events", events}},
                   "redis up: pool rewritten, live " + std::to_string(live) + "/" + std::to_string(fleetSize()) +
                       (stale.empty() ? "" : ", removed names not in the fleet: " + names));
        changed();
    });
    changed();
    seedMirror();
}

void Controller::redisDown(const std::string& why, double retryIn) {
    mirrorLost();
    log_.event("redis", {{"up", false}, {"error", why}, {"retry_s", retryIn}},
               "redis down: " + why + ", retry in " + oneDecimal(retryIn) + " s; the pool lives on in memory");
    holding_ = false;
    changed();
}

// KEY:seen holds what the repeat window still needs, no more.
void Controller::pruneLater() {
    prune_.expires_after(kPruneEvery);
    prune_.async_wait([this](const asio::error_code& ec) {
        if (ec || stopping_) return;
        const double cutoff = unixNow() - fleet_.pool.repeatWindow;
        history_.prune(unixNow(), fleet_.pool.repeatWindow);
        if (redis_ && redis_->up()) {
            redis_->pipeline({{"ZRANGEBYSCORE", key(":seen:t"), "-inf", "(" + unixMs(cutoff), "LIMIT", "0",
                               std::to_string(kPruneBatch)}},
                             [this](bool ok, std::vector<RedisValue>& replies) {
                                 if (!ok || stopping_ || replies.empty() || replies[0].elements.empty()) return;
                                 RedisCommand hdel{"HDEL", key(":seen")}, zrem{"ZREM", key(":seen:t")};
                                 for (const RedisValue& ip : replies[0].elements) {
                                     hdel.push_back(ip.str);
                                     zrem.push_back(ip.str);
                                 }
                                 redis_->pipeline({hdel, zrem}, [](bool, std::vector<RedisValue>&) {});
                             });
        }
        pruneLater();
    });
}

}  // namespace dialpool

namespace dialpool {

// -- leases ---------------------------------------------------------------------

void Controller::tickLater() {
    tick_.expires_after(kTickEvery);
    tick_.async_wait([this](const asio::error_code& ec) {
        if (!ec && !stopping_) tick();
    });
}

RedisCommand Controller::renewCommand(const std::vector<std::size_t>& hosts, bool reclaim) const {
    RedisCommand command{"EVAL", kRenewScript, std::to_string(hosts.size())};
    for (std::size_t i : hosts) command.push_back(leaseKey(i));
    command.push_back(owner_);
    command.push_back(std::to_string(static_cast<long long>(fleet_.pool.leaseTtl * 1000)));
    command.push_back(reclaim ? "1" : "0");
    return command;
}

// Once a second: the heartbeat that counts the controllers, the renewal
// every ttl/3, the redials other controllers' APIs forwarded, then taking
// or handing back hosts. One round trip, two when hosts change hands.
void Controller::tick() {
    if (stopping_) return;
    if (!redis_->up() || tickBusy_ || holding_) return tickLater();
    tickBusy_ = true;
    const double t = now();
    const double ttl = fleet_.pool.leaseTtl;
    const long long nowMs = static_cast<long long>(unixNow() * 1000);
    std::vector<RedisCommand> commands = {
        {"ZADD", key(":owners"), std::to_string(nowMs), owner_},
        {"ZREMRANGEBYSCORE", key(":owners"), "-inf", "(" + std::to_string(nowMs - static_cast<long long>(ttl * 1000))},
        {"ZCARD", key(":owners")},
        {"LPOP", key(":demand:") + owner_, std::to_string(kDemandsPerTick)}};
    std::vector<std::size_t> renewing;
    if (t - lastRenew_ >= ttl / 3) {
        for (std::size_t i = 0; i < hosts_.size(); ++i)
            if (hosts_[i].held && !hosts_[i].removed) renewing.push_back(i);
        lastRenew_ = t;
    }
    const bool renew = !renewing.empty();
    if (renew) commands.push_back(renewCommand(renewing, false));
    redis_->pipeline(std::move(commands), [this, t, renew, renewing](bool ok, std::vector<RedisValue>& replies) {
        tickBusy_ = false;
        if (stopping_) return;
        if (!ok || replies.size() < 4) {
            if (renew) lastRenew_ = -1e9;  // at the next tick, then
            return tickLater();
        }
        ticked(replies, t, renew, renewing);
    });
}

void Controller::ticked(std::vector<RedisValue>& replies, double sentAt, bool renewed,
                        std::vector<std::size_t> renewing) {
    owners_ = static_cast<std::size_t>(std::max(1LL, replies[2].integer));
    if (renewed && replies.size() > 4) {
        if (replies[4].type == RedisValue::Type::error) {
            log_.event("error", {{"error", replies[4].str}}, "error: lease renewal refused: " + replies[4].str);
        } else {
            std::vector<bool> lost(renewing.size(), false);
            for (const RedisValue& position : replies[4].elements)
                if (position.integer >= 1 && static_cast<std::size_t>(position.integer) <= renewing.size())
                    lost[position.integer - 1] = true;
            std::vector<std::size_t> gone;
            for (std::size_t k = 0; k < renewing.size(); ++k) {
                Host& h = hosts_[renewing[k]];
                if (!h.held || h.removed) continue;
                if (lost[k]) gone.push_back(renewing[k]);
                else h.leaseUntil = sentAt + fleet_.pool.leaseTtl - kLeaseMargin;
            }
            if (!gone.empty()) leasesLost(gone, "another controller holds them");
            changed();
        }
    }
    for (const RedisValue& entry : replies[3].elements) {
        const std::size_t tab = entry.str.find('\t');
        const std::string name = entry.str.substr(0, tab);
        const std::string reason = tab == std::string::npos ? "api" : entry.str.substr(tab + 1);
        demand(name, reason);
    }

    const bool fresh = firstTick_ && owners_ == 1;
    firstTick_ = false;
    const LeasePlan plan = planLeases(heldCount(), fleetSize(), owners_);
    if (plan.take > 0) return acquire(plan.take, fresh);
    if (plan.release > 0) releaseExtras(plan.release);
    tickLater();
}

void Controller::acquire(std::size_t count, bool fresh) {
    std::vector<std::size_t> tried;
    for (std::size_t i = 0; i < hosts_.size(); ++i)
        if (!hosts_[i].held && !hosts_[i].removed) tried.push_back(i);
    if (tried.empty()) return tickLater();
    std::shuffle(tried.begin(), tried.end(), random_);
    RedisCommand command{"EVAL", kAcquireScript, std::to_string(tried.size())};
    for (std::size_t i : tried) command.push_back(leaseKey(i));
    command.push_back(owner_);
    command.push_back(std::to_string(static_cast<long long>(fleet_.pool.leaseTtl * 1000)));
    command.push_back(std::to_string(count));
    command.push_back(key());
    command.push_back(key(":hosts"));
    for (std::size_t i : tried) command.push_back(hosts_[i].config.name);
    tickBusy_ = true;
    const double sentAt = now();
    redis_->pipeline({std::move(command)}, [this, tried, sentAt, fresh](bool ok, std::vector<RedisValue>& replies) {
        tickBusy_ = false;
        if (stopping_) return;
        if (ok && !replies.empty()) {
            if (replies[0].type == RedisValue::Type::error)
                log_.event("error", {{"error", replies[0].str}}, "error: lease script refused: " + replies[0].str);
            else
                acquired(replies[0].elements, tried, sentAt, fresh);
        }
        tickLater();
    });
}

void Controller::acquired(std::vector<RedisValue>& flat, const std::vector<std::size_t>& tried, double sentAt,
                          bool fresh) {
    RedisCommand withdraw{"HDEL", key()}, records{"HSET", key(":hosts")};
    std::vector<std::size_t> unwanted;
    std::vector<PoolChange> withdrawn;
    std::vector<std::string> names;
    std::size_t kept = 0, waiting = 0;
    const double nowUnix = unixNow();
    for (std::size_t k = 0; k + 2 < flat.size(); k += 3) {
        const long long position = flat[k].integer;
        if (position < 1 || static_cast<std::size_t>(position) > tried.size()) continue;
        const std::size_t i = tried[position - 1];
        Host& h = hosts_[i];
        if (h.removed || h.held) {  // gone by a reload meanwhile
            unwanted.push_back(i);
            continue;
        }
        auto record = nlohmann::json::parse(flat[k + 1].str, nullptr, false);
        if (!record.is_object()) record = nlohmann::json::object();
        auto text = [&](const char* field) {
            auto it = record.find(field);
            return it != record.end() && it->is_string() ? it->get<std::string>() : std::string();
        };
        auto number = [&](const char* field) {
            auto it = record.find(field);
            return it != record.end() && it->is_number() ? it->get<double>() : 0.0;
        };
        TakenRecord taken{text("state"), number("published"), number("last_redial"), text("proxy"), flat[k + 2].str};
        const TakeOver decision = takeOver(taken, fresh, nowUnix, fleet_.pool, draw());

        HostRun run;
        run.redials = static_cast<std::uint64_t>(number("redials"));
        run.failures = static_cast<std::uint64_t>(number("failures"));
        run.repeats = static_cast<std::uint64_t>(number("repeats"));
        run.dueAt = now() + (decision.dueUnix - nowUnix);
        h.ip = text("ip");
        h.region = text("region");
        h.elapsedMs = static_cast<std::int64_t>(number("elapsed_ms"));
        h.lastRedial = taken.lastRedial;
        h.proxy.clear();
        h.published = 0;
        if (decision.keepPublished) {
            run.published = true;
            run.state = taken.state == "repeat" ? HostState::repeat : HostState::live;
            h.proxy = taken.inHash;
            h.published = taken.published;
            mirrorSet(h.config.name, h.proxy);
            ++kept;
        } else if (decision.dueUnix > nowUnix) {
            ++waiting;
        }
        if (decision.withdraw) {
            withdraw.push_back(h.config.name);
            withdrawn.push_back({h.config.name, ""});
            mirrorSet(h.config.name, "");
        }
        h.held = true;
        h.releasing = false;
        h.leaseUntil = sentAt + fleet_.pool.leaseTtl - kLeaseMargin;
        ++h.cycle;
        runs_[i] = run;
        syncLive(i);
        records.push_back(h.config.name);
        records.push_back(recordText(i));
        names.push_back(h.config.name);
    }
    if (!unwanted.empty()) {
        RedisCommand release{"EVAL", kReleaseScript, std::to_string(unwanted.size())};
        for (std::size_t i : unwanted) release.push_back(leaseKey(i));
        release.push_back(owner_);
        redis_->pipeline({std::move(release)}, [](bool, std::vector<RedisValue>&) {});
    }
    if (names.empty()) return;
    std::vector<RedisCommand> commands;
    if (withdraw.size() > 2) {
        commands.push_back(std::move(withdraw));
        commands.push_back(announce(withdrawn));
    }
    commands.push_back(std::move(records));
    redis_->pipeline(std::move(commands), [](bool, std::vector<RedisValue>&) {});

    const std::size_t held = heldCount(), share = leaseShare(fleetSize(), owners_);
    std::string list;
    for (const std::string& n : names) list += (list.empty() ? "" : " ") + n;
    log_.event("lease",
               {{"taken", names}, {"kept_published", kept}, {"waiting", waiting}, {"fresh", fresh},
                {"held", held}, {"share", share}, {"controllers", owners_}},
               "leases: took " + std::to_string(names.size()) + (fresh ? " (fresh start)" : "") + ", " +
                   std::to_string(kept) + " kept published, " + std::to_string(waiting) +
                   " wait for a redial under way elsewhere; held " + std::to_string(held) + ", share " +
                   std::to_string(share) + " of " + std::to_string(fleetSize()) + " over " +
                   std::to_string(owners_) + " controllers: " + list);
    changed();
}

// Hands back what is above the share: idle hosts now, busy ones once their
// cycle ends (they are not started again meanwhile).
void Controller::releaseExtras(std::size_t count) {
    std::vector<std::size_t> idle, busy;
    for (std::size_t i = 0; i < hosts_.size(); ++i) {
        const Host& h = hosts_[i];
        if (!h.held || h.removed || h.releasing) continue;
        (runs_[i].inFlight || runs_[i].demanded ? busy : idle).push_back(i);
    }
    std::shuffle(idle.begin(), idle.end(), random_);
    std::vector<std::size_t> now;
    for (std::size_t i : idle) {
        if (now.size() == count) break;
        now.push_back(i);
    }
    for (std::size_t k = 0; k < busy.size() && now.size() + k < count; ++k) hosts_[busy[k]].releasing = true;
    if (!now.empty()) releaseNow(now);
    changed();
}

void Controller::releaseNow(const std::vector<std::size_t>& hosts) {
    RedisCommand release{"EVAL", kReleaseScript, std::to_string(hosts.size())};
    std::string list;
    for (std::size_t i : hosts) {
        release.push_back(leaseKey(i));
        list += (list.empty() ? "" : " ") + hosts_[i].config.name;
        dropHost(i);
    }
    release.push_back(owner_);
    // Queued behind this host's last publish, so the next holder reads it.
    redis_->pipeline({std::move(release)}, [](bool, std::vector<RedisValue>&) {});
    log_.event("lease", {{"released", hosts.size()}, {"reason", "above the share"}, {"held", heldCount()}},
               "leases: released " + std::to_string(hosts.size()) + " above the share (held " +
                   std::to_string(heldCount()) + "): " + list);
    changed();
}

// Not driven here any more: its request closed, its answers ignored, its
// address out of this controller's live set. Redis is the new holder's.
void Controller::dropHost(std::size_t i) {
    Host& h = hosts_[i];
    if (h.request) closeRequest(i, *h.request);
    ++h.cycle;
    h.held = false;
    h.releasing = false;
    h.leaseUntil = 0;
    h.proxy.clear();
    HostRun run;
    run.held = false;
    runs_[i] = run;
    syncLive(i);
}

void Controller::leasesLost(const std::vector<std::size_t>& hosts, const std::string& why) {
    std::string list;
    for (std::size_t i : hosts) {
        list += (list.empty() ? "" : " ") + hosts_[i].config.name;
        dropHost(i);
    }
    std::vector<std::string> names;
    for (std::size_t i : hosts) names.push_back(hosts_[i].config.name);
    log_.event("lease", {{"lost", names}, {"reason", why}, {"held", heldCount()}},
               "leases: lost " + std::to_string(hosts.size()) + " (" + why + "), no longer driven here: " + list);
    changed();
}

// -- reload -----------------------------------------------------------------------

void Controller::reload(const Fleet& next) {
    ReloadPlan plan = planReload(fleet_, next);
    for (const std::string& k : plan.restartOnly)
        log_.event("reload", {{"ignored", k}, {"reason", "needs a restart"}},
                   "reload: [pool] " + k + " changed; it takes a restart, the old one stays");
    const bool newInterval = plan.pool.interval != fleet_.pool.interval || plan.pool.jitter != fleet_.pool.jitter;
    fleet_.pool = plan.pool;
    // Live hosts wait out the new interval from their publish, not the old one.
    if (newInterval)
        for (std::size_t i = 0; i < hosts_.size(); ++i)
            if (runs_[i].published && !runs_[i].inFlight && hosts_[i].held)
                runs_[i].dueAt = now() + (hosts_[i].published + intervalSeconds(fleet_.pool, draw()) - unixNow());

    RedisCommand delLive{"HDEL", key()}, delRecords{"HDEL", key(":hosts")};
    RedisCommand release{"EVAL", kReleaseScript, "0"};
    std::size_t released = 0, closed = 0;
    for (const std::string& name : plan.removed) {
        auto it = byName_.find(name);
        if (it == byName_.end()) continue;
        const std::size_t i = it->second;
        Host& h = hosts_[i];
        // Only the holder writes a host's entries; the others reload too.
        if (h.held && leased()) {
            delLive.push_back(name);
            mirrorSet(name, "");
            delRecords.push_back(name);
            release.push_back(leaseKey(i));
            ++released;
        } else if (!leased()) {
            delLive.push_back(name);
            mirrorSet(name, "");
        }
        if (h.request) ++closed;
        dropHost(i);
        h.removed = true;
        byName_.erase(it);
    }
    for (const HostConfig& config : plan.changed) {
        Host& h = hosts_[byName_.at(config.name)];
        if (runs_[byName_.at(config.name)].inFlight) h.nextConfig = config;
        else h.config = config;
    }
    for (const HostConfig& config : plan.added) addHost(config);
    fleet_.hosts = next.hosts;
    if (redis_ && redis_->up() && delLive.size() > 2) {
        std::vector<PoolChange> gone;
        for (std::size_t k = 2; k < delLive.size(); ++k) gone.push_back({delLive[k], ""});
        std::vector<RedisCommand> commands{delLive, announce(gone)};
        if (delRecords.size() > 2) commands.push_back(delRecords);
        if (released) {
            release[2] = std::to_string(released);
            release.push_back(owner_);
            commands.push_back(release);
        }
        redis_->pipeline(std::move(commands), [](bool, std::vector<RedisValue>&) {});
    }
    auto names = [](const auto& list) {
        std::vector<std::string> out;
        for (const auto& item : list) {
            if constexpr (std::is_same_v<std::decay_t<decltype(item)>, std::string>) out.push_back(item);
            else out.push_back(item.name);
        }
        return out;
    };
    auto joined = [](const std::vector<std::string>& list) {
        std::string out;
        for (const std::string& s : list) out += (out.empty() ? "" : " ") + s;
        return out.empty() ? std::string("none") : out;
    };
    const auto added = names(plan.added), removed = names(plan.removed), changedNames = names(plan.changed);
    log_.event("reload",
               {{"added", added}, {"removed", removed}, {"changed", changedNames}, {"closed", closed},
                {"released", released}, {"fleet", fleetSize()}},
               "reload: " + std::to_string(fleetSize()) + " hosts; added " + joined(added) + "; removed " +
                   joined(removed) + " (" + std::to_string(closed) + " requests under way closed, " +
                   std::to_string(released) + " leases released); changed " + joined(changedNames) +
                   " (at their next redial)");
    changed();
    buildSnapshot();
}

// -- the pool's mirror ----------------------------------------------------------

RedisCommand Controller::announce(const std::vector<PoolChange>& changes) const {
    return {"PUBLISH", key(":pool"), poolMessage(owner_, changes)};
}

// Own changes go in at once, before Redis has them: a withdrawn address is
// never handed out from here.
void Controller::mirrorSet(const std::string& name, const std::string& proxy) {
    if (proxy.empty()) mirror_.erase(name);
    else mirror_.set(name, proxy);
}

void Controller::mirrorLost() {
    mirrorExact_ = false;
    seeding_ = false;
    heard_.clear();
    ++seedRound_;
    seedRetry_.cancel();
}

void Controller::poolPushed(RedisValue& push) {
    if (stopping_ || push.type != RedisValue::Type::array || push.elements.size() < 3) return;
    const std::string& kind = push.elements[0].str;
    if (kind == "subscribe") {
        subscribed_ = true;
        return seedMirror();
    }
    if (kind != "message") return;
    std::string& text = push.elements[2].str;
    const bool own = text.compare(0, owner_.size(), owner_) == 0 &&
                     (text.size() == owner_.size() || text[owner_.size()] == '\n');
    if (own) return;
    if (seeding_) return heard_.push_back(std::move(text));
    if (!mirrorExact_) return;
    if (auto message = parsePoolMessage(text))
        for (const PoolChange& c : message->changes) mirrorSet(c.name, c.proxy);
}

// Subscribed first, then HGETALL: whatever changes after the read is heard.
void Controller::seedMirror() {
    if (stopping_ || !subscribed_ || !redis_ || !redis_->up() || seeding_ || mirrorExact_) return;
    seeding_ = true;
    heard_.clear();
    const std::uint64_t round = ++seedRound_;
    redis_->pipeline({{"HGETALL", key()}}, [this, round](bool ok, std::vector<RedisValue>& replies) {
        if (round != seedRound_ || !seeding_ || stopping_) return;
        seeding_ = false;
        if (!ok || replies.empty() || replies[0].type != RedisValue::Type::array) {
            heard_.clear();
            seedRetry_.expires_after(std::chrono::seconds(1));
            seedRetry_.async_wait([this](const asio::error_code& ec) {
                if (!ec) seedMirror();
            });
            return;
        }
        PoolEntries entries;
        std::vector<RedisValue>& flat = replies[0].elements;
        for (std::size_t k = 0; k + 1 < flat.size(); k += 2)
            entries[std::move(flat[k].str)] = std::move(flat[k + 1].str);
        entries = seedPool(std::move(entries), heard_, owner_);
        heard_.clear();
        // This controller's hosts as it knows them now (its own messages are
        // not replayed), and nothing the rewrite clears as not in the fleet.
        for (auto it = entries.begin(); it != entries.end();)
            it = byName_.count(it->first) ? std::next(it) : entries.erase(it);
        for (std::size_t i = 0; i < hosts_.size(); ++i) {
            const Host& h = hosts_[i];
            if (!h.held || h.removed) continue;
            if (runs_[i].published) entries[h.config.name] = h.proxy;
            else entries.erase(h.config.name);
        }
        std::vector<PoolEntry> items;
        items.reserve(entries.size());
        for (auto& [name, proxy] : entries) items.push_back({name, proxy, ""});
        mirror_.replace(std::move(items));
        mirrorExact_ = true;
    });
}

}  // namespace dialpool
