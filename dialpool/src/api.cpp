#include "api.h"

#include <asio/post.hpp>

#include <hiredis/hiredis.h>
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <random>
#include <unordered_map>

#include "metrics.h"

namespace dialpool {

namespace {

using json = nlohmann::ordered_json;
constexpr auto kLoopAnswer = std::chrono::seconds(3);
constexpr std::size_t kMaxBody = 64 * 1024;
constexpr std::size_t kApiThreads = 64;

void sendJson(httplib::Response& res, int status, const json& body) {
    res.status = status;
    res.set_content(body.dump(-1, ' ', false, json::error_handler_t::replace), "application/json");
}

void sendError(httplib::Response& res, int status, const std::string& message) {
    sendJson(res, status, {{"error", message}});
}

// Each API thread keeps its own short-timeout connection; any failure
// drops it and the answer comes from memory.
class ThreadRedis {
public:
    ~ThreadRedis() { drop(); }

    // nullptr: Redis did not answer.
    redisReply* run(const RedisUrl& url, const std::vector<std::string>& args) {
        if (!context_ && !connect(url)) return nullptr;
        redisReply* reply = command(args);
        if (!reply) drop();
        return reply;
    }

private:
    bool connect(const RedisUrl& url) {
        timeval connectTimeout{0, 300000};
        context_ = redisConnectWithTimeout(url.host.c_str(), url.port, connectTimeout);
        if (!context_ || context_->err) return drop(), false;
        timeval ioTimeout{0, 500000};
        redisSetTimeout(context_, ioTimeout);
        std::vector<std::vector<std::string>> hello;
        if (!url.password.empty()) {
            if (url.user.empty()) hello.push_back({"AUTH", url.password});
            else hello.push_back({"AUTH", url.user, url.password});
        }
        if (url.db != 0) hello.push_back({"SELECT", std::to_string(url.db)});
        for (const auto& args : hello) {
            redisReply* r = command(args);
            bool ok = r && r->type != REDIS_REPLY_ERROR;
            if (r) freeReplyObject(r);
            if (!ok) return drop(), false;
        }
        return true;
    }

    redisReply* command(const std::vector<std::string>& args) {
        std::vector<const char*> argv;
        std::vector<std::size_t> lens;
        for (const std::string& a : args) {
            argv.push_back(a.data());
            lens.push_back(a.size());
        }
        return static_cast<redisReply*>(
            redisCommandArgv(context_, static_cast<int>(argv.size()), argv.data(), lens.data()));
    }

    void drop() {
        if (context_) redisFree(context_);
        context_ = nullptr;
    }

    redisContext* context_ = nullptr;
};

thread_local ThreadRedis threadRedis;

struct ReplyPtr {
    explicit ReplyPtr(redisReply* r) : r(r) {}
    ~ReplyPtr() {
        if (r) freeReplyObject(r);
    }
    ReplyPtr(const ReplyPtr&) = delete;
    ReplyPtr& operator=(const ReplyPtr&) = delete;
    redisReply* r;
};

std::string replyString(const redisReply* r) { return r->str ? std::string(r->str, r->len) : std::string(); }

// The live pool as (name, proxy), from Redis when it is up, else memory.
// nullopt: Redis was asked and failed; the caller falls back to memory.
using Pairs = std::vector<std::pair<std::string, std::string>>;


std::optional<Pairs> redisPool(const PoolConfig& pool, const Snapshot& snap) {
    if (!pool.redis || !snap.redisUp) return std::nullopt;
    ReplyPtr reply(threadRedis.run(*pool.redis, {"HGETALL", pool.key}));
    if (!reply.r || reply.r->type != REDIS_REPLY_ARRAY) return std::nullopt;
    Pairs out;
    for (std::size_t k = 0; k + 1 < reply.r->elements; k += 2)
        out.emplace_back(replyString(reply.r->element[k]), replyString(reply.r->element[k + 1]));
    return out;
}

std::optional<std::string> randomProxy(const LiveSet& pool) {
    thread_local std::mt19937 random{std::random_device{}()};
    return pool.random(random);
}

json hostJson(const HostView& h) {
    return {{"name", h.name},         {"address", h.address},      {"port", h.port},
            {"proxy_port", h.proxyPort}, {"state", h.state},       {"ip", h.ip},
            {"region", h.region},     {"proxy", h.proxy},          {"published", h.published},
            {"last_redial", h.lastRedial}, {"elapsed_ms", h.elapsedMs}, {"redials", h.redials},
            {"failures", h.failures}, {"repeats", h.repeats},      {"owner", h.owner}};
}

// Every controller's records, with the lease owner of each host; nullopt
// when Redis does not answer.
std::optional<json> redisHosts(const PoolConfig& pool, const Snapshot& snap) {
    if (!pool.redis || !snap.redisUp) return std::nullopt;
    ReplyPtr records(threadRedis.run(*pool.redis, {"HGETALL", pool.key + ":hosts"}));
    if (!records.r || records.r->type != REDIS_REPLY_ARRAY) return std::nullopt;
    std::vector<std::string> mget{"MGET"};
    for (const auto& h : snap.hosts) mget.push_back(pool.key + ":lease:" + h->name);
    ReplyPtr owners(snap.hosts.empty() ? nullptr : threadRedis.run(*pool.redis, mget));
    if (!snap.hosts.empty() && (!owners.r || owners.r->type != REDIS_REPLY_ARRAY ||
                                owners.r->elements != snap.hosts.size()))
        return std::nullopt;
    ReplyPtr live(threadRedis.run(*pool.redis, {"HLEN", pool.key}));
    if (!live.r || live.r->type != REDIS_REPLY_INTEGER) return std::nullopt;
    std::unordered_map<std::string, std::string> byName;
    for (std::size_t k = 0; k + 1 < records.r->elements; k += 2)
        byName[replyString(records.r->element[k])] = replyString(records.r->element[k + 1]);
    json hosts = json::array();
    for (std::size_t k = 0; k < snap.hosts.size(); ++k) {
        const HostView& view = *snap.hosts[k];
        json record;
        auto it = byName.find(view.name);
        if (it != byName.end()) record = json::parse(it->second, nullptr, false);
        if (!record.is_object()) record = hostJson(view);
        // The fleet file as this controller read it.
        record["address"] = view.address;
        record["port"] = view.port;
        record["proxy_port"] = view.proxyPort;
        const redisReply* owner = owners.r->element[k];
        record["owner"] = owner->type == REDIS_REPLY_STRING ? replyString(owner) : "";
        hosts.push_back(std::move(record));
    }
    return json{{"fleet", snap.fleet}, {"live", live.r->integer}, {"owner", snap.owner}, {"redis_up", true},
                {"hosts", std::move(hosts)}};
}

// KEY:events is newest first; what is older than `floor` ends the read.
std::optional<std::vector<RedialEvent>> redisEvents(const PoolConfig& pool, const Snapshot& snap, double floor) {
    if (!pool.redis || !snap.redisUp) return std::nullopt;
    ReplyPtr reply(threadRedis.run(*pool.redis, {"LRANGE", pool.key + ":events", "0",
                                                 std::to_string(kEventsKept - 1)}));
    if (!reply.r || reply.r->type != REDIS_REPLY_ARRAY) return std::nullopt;
    std::vector<RedialEvent> out;
    for (std::size_t k = 0; k < reply.r->elements; ++k) {
        json e = json::parse(replyString(reply.r->element[k]), nullptr, false);
        if (!e.is_object() || !e.contains("t") || !e["t"].is_number()) continue;
        RedialEvent event;
        event.t = e["t"].get<double>();
        if (event.t < floor) break;
        event.host = e.value("host", "");
        event.seconds = e.value("seconds", 0.0);
        event.outcome = e.value("outcome", "");
        event.ip = e.value("ip", "");
        out.push_back(std::move(event));
    }
    std::reverse(out.begin(), out.end());
    return out;
}

// A redial for a host another controller drives: queued for its holder,
// which takes it at its next tick (about a second).
struct Forwarded {
    int status;
    json body;
};

Forwarded forwardDemand(const PoolConfig& pool, const Snapshot& snap, const std::string& name,
                        const std::string& reason) {
    if (!pool.redis || !snap.redisUp) return {503, {{"error", "redis is away; " + name + " is driven by another controller"}}};
    ReplyPtr owner(threadRedis.run(*pool.redis, {"GET", pool.key + ":lease:" + name}));
    if (!owner.r) return {503, {{"error", "redis did not answer"}}};
    if (owner.r->type != REDIS_REPLY_STRING)
        return {503, {{"error", "no controller holds " + name + " at the moment; try again in a few seconds"}}};
    const std::string holder = replyString(owner.r);
    ReplyPtr record(threadRedis.run(*pool.redis, {"HGET", pool.key + ":hosts", name}));
    if (record.r && record.r->type == REDIS_REPLY_STRING) {
        json r = json::parse(replyString(record.r), nullptr, false);
        if (r.is_object() && r.value("state", "") == "redialling")
            return {409, {{"error", "a redial of " + name + " is under way"}, {"owner", holder}}};
    }
    const std::string queue = pool.key + ":demand:" + holder;
    ReplyPtr pushed(threadRedis.run(*pool.redis, {"RPUSH", queue, name + "\t" + reason}));
    if (!pushed.r || pushed.r->type != REDIS_REPLY_INTEGER) return {503, {{"error", "redis did not answer"}}};
    // A holder that died leaves no queue behind for long.
    ReplyPtr expiry(threadRedis.run(*pool.redis, {"EXPIRE", queue, "60"}));
    return {202, {{"redial", name}, {"owner", holder}}};
}

std::optional<std::string> hostPublishing(const PoolConfig& pool, const Snapshot& snap, const std::string& proxy) {
    auto pairs = redisPool(pool, snap);
    if (!pairs) return std::nullopt;
    for (auto& [name, value] : *pairs)
        if (value == proxy) return name;
    return std::nullopt;
}


// Runs `f` on the loop and waits for its answer; nullopt when the loop
// does not answer in time (it is stopping).
template <typename F>
auto onLoop(Controller& controller, F f) -> std::optional<decltype(f())> {
    using R = decltype(f());
    auto promise = std::make_shared<std::promise<R>>();
    std::future<R> answer = promise->get_future();
    asio::post(controller.io(), [promise, f] { promise->set_value(f()); });
    if (answer.wait_for(kLoopAnswer) != std::future_status::ready) return std::nullopt;
    return answer.get();
}

bool sameToken(const std::string& given, const std::string& token) {
    if (given.size() != token.size()) return false;
    unsigned char diff = 0;
    for (std::size_t k = 0; k < given.size(); ++k) diff |= given[k] ^ token[k];
    return diff == 0;
}

// The body when the request says it has one. A POST without
// Content-Length would otherwise be read until the client gives up.
std::optional<std::string> readBody(const httplib::Request& req, const httplib::ContentReader& reader) {
    if (!req.has_header("Content-Length") &&
        req.get_header_value("Transfer-Encoding").find("chunked") == std::string::npos)
        return std::nullopt;
    std::string body;
    bool fits = true;
    reader([&](const char* data, std::size_t size) {
        if (body.size() + size > kMaxBody) fits = false;
        else body.append(data, size);
        return true;  // read on, so that the connection stays in step
    });
    if (!fits) return std::nullopt;
    return body;
}

}  // namespace

Api::Api(Controller& controller, Logger& log, std::string_view page)
    : controller_(controller),
      log_(log),
      page_(page),
      pool_(controller.startPool()),
      server_(std::make_unique<httplib::Server>()) {
    routes();
}

Api::~Api() { stop(); }

bool Api::start(const HostPort& at, std::string& error) {
    if (!server_->bind_to_port(at.host, at.port)) {
        error = "cannot listen on " + at.host + ":" + std::to_string(at.port);
        return false;
    }
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    log_.event("api", {{"listen", at.host + ":" + std::to_string(at.port)}},
               "api listening on " + at.host + ":" + std::to_string(at.port));
    return true;
}

void Api::stop() {
    if (!thread_.joinable()) return;
    server_->stop();
    thread_.join();
}

void Api::routes() {
    httplib::Server& s = *server_;
    s.set_payload_max_length(64 * 1024);
    s.set_keep_alive_max_count(1000);
    // Head and body go out in two writes; with Nagle the body waits for the
    // client's delayed ACK (about 40 ms).
    s.set_tcp_nodelay(true);
    // A keep-alive connection holds its thread; the default 8 threads left
    // most of 32 clients waiting.
    s.new_task_queue = [] { return new httplib::ThreadPool(kApiThreads); };

    s.Get("/random", [this](const httplib::Request&, httplib::Response& res) {
        if (auto proxy = randomProxy(controller_.pool())) return res.set_content(*proxy, "text/plain");
        sendError(res, 503, "the pool is empty");
    });
    s.Get("/proxies", [this](const httplib::Request&, httplib::Response& res) {
        json out = json::array();
        for (const PoolEntry& e : controller_.pool().entries()) out.push_back(e.proxy);
        sendJson(res, 200, out);
    });
    s.Get("/names", [this](const httplib::Request&, httplib::Response& res) {
        json out = json::array();
        for (const PoolEntry& e : controller_.pool().entries()) out.push_back(e.name);
        sendJson(res, 200, out);
    });
    s.Get("/all", [this](const httplib::Request&, httplib::Response& res) {
        json out = json::array();
        for (const PoolEntry& e : controller_.pool().entries())
            out.push_back({{"name", e.name}, {"proxy", e.proxy}});
        sendJson(res, 200, out);
    });
    s.Get("/count", [this](const httplib::Request&, httplib::Response& res) {
        res.set_content(std::to_string(controller_.pool().size()), "text/plain");
    });
    s.Get("/hosts", [this](const httplib::Request&, httplib::Response& res) {
        SnapshotPtr snap = controller_.snapshot();
        if (auto fromRedis = redisHosts(pool_, *snap)) return sendJson(res, 200, *fromRedis);
        json hosts = json::array();
        for (const auto& h : snap->hosts) hosts.push_back(hostJson(*h));
        sendJson(res, 200, {{"fleet", snap->fleet}, {"live", snap->live}, {"owner", snap->owner},
                            {"redis_up", snap->redisUp}, {"hosts", std::move(hosts)}});
    });
    s.Get("/events", [this](const httplib::Request& req, httplib::Response& res) {
        double since = 0;
        if (req.has_param("since")) {
            const std::string text = req.get_param_value("since");
            char* end = nullptr;
            since = std::strtod(text.c_str(), &end);
            if (text.empty() || *end != '\0' || !std::isfinite(since))
                return sendError(res, 400, "since must be UNIX seconds");
        }
        Controller& c = controller_;
        std::optional<std::vector<RedialEvent>> events =
            redisEvents(pool_, *c.snapshot(), std::max(since, unixNow() - kEventsSeconds));
        if (!events) events = onLoop(c, [&c, since] { return c.eventsSince(since); });
        if (!events) return sendError(res, 503, "the controller is stopping");
        json out = json::array();
        for (const RedialEvent& e : *events)
            out.push_back({{"t", e.t}, {"host", e.host}, {"seconds", e.seconds}, {"outcome", e.outcome}, {"ip", e.ip}});
        sendJson(res, 200, out);
    });
    s.Get("/metrics", [this](const httplib::Request&, httplib::Response& res) {
        res.set_content(renderMetrics(controller_.snapshot()->metrics), "text/plain; version=0.0.4");
    });
    s.Get("/", [this](const httplib::Request&, httplib::Response& res) {
        if (page_.empty()) return sendError(res, 404, "no dashboard in this build");
        res.set_content(page_.data(), page_.size(), "text/html; charset=utf-8");
    });

    // POSTs: the token first, then the request.
    auto authorized = [this](const httplib::Request& req, httplib::Response& res) {
        const std::optional<std::string> token = controller_.snapshot()->token;
        if (!token) {
            sendError(res, 401, "POST is refused: the fleet file has no token");
            return false;
        }
        const std::string header = req.get_header_value("Authorization");
        const std::string prefix = "Bearer ";
        if (header.compare(0, prefix.size(), prefix) != 0 || !sameToken(header.substr(prefix.size()), *token)) {
            res.set_header("WWW-Authenticate", "Bearer");
            sendError(res, 401, "missing or wrong bearer token");
            return false;
        }
        return true;
    };
    auto answerDemand = [this](httplib::Response& res, std::optional<Controller::Demand> result,
                               const std::string& name, const std::string& reason) {
        if (!result) return sendError(res, 503, "the controller is stopping");
        switch (*result) {
        case Controller::Demand::accepted:
            return sendJson(res, 202, {{"redial", name}});
        case Controller::Demand::unknown: return sendError(res, 404, "no host named " + name);
        case Controller::Demand::underWay: return sendError(res, 409, "a redial of " + name + " is under way");
        case Controller::Demand::elsewhere: {
            Forwarded f = forwardDemand(pool_, *controller_.snapshot(), name, reason);
            return sendJson(res, f.status, f.body);
        }
        }
    };
    s.Post(R"(/redial/([^/]+))", [this, authorized, answerDemand](const httplib::Request& req, httplib::Response& res,
                                                                  const httplib::ContentReader& reader) {
        readBody(req, reader);  // none is needed; whatever came is read off the connection
        if (!authorized(req, res)) return;
        const std::string name = req.matches[1];
        Controller& c = controller_;
        answerDemand(res, onLoop(c, [&c, name] { return c.demand(name, "api"); }), name, "api");
    });
    s.Post("/ban", [this, authorized, answerDemand](const httplib::Request& req, httplib::Response& res,
                                                    const httplib::ContentReader& reader) {
        std::optional<std::string> text = readBody(req, reader);
        if (!authorized(req, res)) return;
        json body = json::parse(text.value_or(""), nullptr, false);
        if (body.is_discarded() || !body.is_object() || !body.contains("proxy") || !body["proxy"].is_string())
            return sendError(res, 400, R"(the body must be {"proxy":"IP:port"})");
        const std::string proxy = body["proxy"].get<std::string>();
        Controller& c = controller_;
        auto found = onLoop(c, [&c, proxy] {
            Controller::Demand result;
            auto name = c.ban(proxy, result);
            return std::make_pair(name, result);
        });
        if (!found) return sendError(res, 503, "the controller is stopping");
        if (!found->first) {
            // Published by another controller's host?
            if (auto name = hostPublishing(pool_, *controller_.snapshot(), proxy))
                return answerDemand(res, Controller::Demand::elsewhere, *name, "ban of " + proxy);
            return sendError(res, 404, "no host holds " + proxy);
        }
        answerDemand(res, found->second, *found->first, "ban of " + proxy);
    });

    s.set_error_handler([](const httplib::Request&, httplib::Response& res) {
        if (res.body.empty()) sendError(res, res.status, res.status == 404 ? "no such endpoint" : "bad request");
    });
    s.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
        sendError(res, 500, "internal error");
    });
}

}  // namespace dialpool
