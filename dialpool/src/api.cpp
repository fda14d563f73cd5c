/*
 * Serves the HTTP API. Each request's target is parsed, routed by method and path, and checked
 * against the three tokens of the current snapshot before it is answered. Pool reads, counts,
 * metrics and the page are answered at once from the controller's in-memory pool and snapshot.
 * /hosts, /events, /redial and /ban are posted through later() to a fixed set of worker threads.
 * Those workers try Redis first and fall back to the snapshot, or they run controller calls on its
 * io loop through onLoop, which waits a bounded time. An exception thrown on either side becomes a
 * JSON 500.
 */
#include "api.h"

#include "flat_json.h"

#include <asio/post.hpp>

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <future>
#include <random>

#include "api_redis.h"
#include "ban_body.h"
#include "http_target.h"
#include "metrics.h"

namespace dialpool {

namespace {

using json = nlohmann::ordered_json;
// How long a worker waits for the controller's loop to run a posted call; past it the caller
// answers 503 "stopping".
constexpr auto kLoopAnswer = std::chrono::seconds(3);
constexpr std::size_t kWorkers = 4;
// Upper and lower bounds for connectionCap, whatever the descriptor limit says.
constexpr std::size_t kMaxConnections = 4096;
constexpr std::size_t kMinConnections = 64;

HttpResponse jsonAnswer(int status, const json& body) {
    // Compact dump; with the replace handler, invalid UTF-8 (for instance a host name taken raw
    // from a /redial path) is substituted instead of throwing, so an error answer can always be
    // rendered.
    return {status, "application/json", body.dump(-1, ' ', false, json::error_handler_t::replace), {}};
}

HttpResponse jsonError(int status, const std::string& message) { return jsonAnswer(status, {{"error", message}}); }

HttpResponse textAnswer(std::string body, std::string type = "text/plain") {
    return {200, std::move(type), std::move(body), {}};
}

// GET and HEAD share one table of exact paths; POST knows /ban and /redial/NAME. NAME must be
// non-empty and hold no further slash: "/redial/h1" gives route redial and name "h1", while
// "/redial/" and "/redial/h1/x" are unknown. `name` is written only for redial.
Route routeOf(const std::string& method, const std::string& path, std::string& name) {
    if (method == "GET" || method == "HEAD") {
        static const std::pair<const char*, Route> gets[] = {
            {"/random", Route::random}, {"/proxies", Route::proxies}, {"/count", Route::count},
            {"/metrics", Route::metrics}, {"/", Route::page},         {"/names", Route::names},
            {"/all", Route::all},        {"/hosts", Route::hosts},    {"/events", Route::events}};
        for (const auto& [p, route] : gets)
            if (path == p) return route;
    } else if (method == "POST") {
        if (path == "/ban") return Route::ban;
        const std::string prefix = "/redial/";
        if (path.compare(0, prefix.size(), prefix) == 0 && path.size() > prefix.size() &&
            path.find('/', prefix.size()) == std::string::npos) {
            name = path.substr(prefix.size());
            return Route::redial;
        }
    }
    return Route::unknown;
}

// Maps a refusing verdict to its status; allowed is never passed here by handle, and would fall
// through to a 500.
HttpResponse refusal(Verdict verdict) {
    switch (verdict) {
    case Verdict::noToken: return jsonError(401, "POST is refused: the fleet file has no token");
    case Verdict::wrongToken: {
        HttpResponse r = jsonError(401, "missing or wrong bearer token");
        r.headers.emplace_back("WWW-Authenticate", "Bearer");
        return r;
    }
    case Verdict::forbidden: return jsonError(403, "this token allows POST /ban only");
    case Verdict::allowed: break;
    }
    return jsonError(500, "internal error");
}

// Regions are matched as bytes: a query of whole characters matches whole
// characters only.
bool validUtf8(const std::string& text) {
    // With nlohmann's default strict handler, dump() throws type_error on bytes that are not valid
    // UTF-8, which is what makes this a check.
    try {
        (void)json(text).dump();
        return true;
    } catch (const json::type_error&) {
        return false;
    }
}

// One generator per thread, seeded once, so the server's threads never share mutable random state.
std::mt19937& draw() {
    thread_local std::mt19937 random{std::random_device{}()};
    return random;
}

// A quarter of the descriptors at most: the redials and Redis need theirs.
std::size_t connectionCap() {
    rlimit limit{};
    // On a getrlimit failure or no limit, the maximum is used. Examples: rlim_cur 1024 gives 256;
    // 100 gives 25, raised to 64; 65536 gives 16384, cut to 4096.
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return kMaxConnections;
    return std::clamp<std::size_t>(limit.rlim_cur / 4, kMinConnections, kMaxConnections);
}

// Runs `f` on the loop and waits for its answer; nullopt when the loop
// does not answer in time (it is stopping).
template <typename F>
auto onLoop(Controller& controller, F f) -> std::optional<decltype(f())> {
    using R = decltype(f());
    // The promise is shared with the posted lambda so it outlives this frame if the wait times
    // out; the lambda then sets a value nobody reads.
    auto promise = std::make_shared<std::promise<R>>();
    std::future<R> answer = promise->get_future();
    asio::post(controller.io(), [promise, f] { promise->set_value(f()); });
    // A timeout yields nullopt, which every caller turns into a 503.
    if (answer.wait_for(kLoopAnswer) != std::future_status::ready) return std::nullopt;
    return answer.get();
}

}  // namespace

// The pool config comes from the controller once, at construction. The server calls handle for
// each request and uses jsonError to format its own refusals, so those answers carry the same JSON
// shape.
Api::Api(Controller& controller, Logger& log, std::string_view page)
    : controller_(controller), log_(log), page_(page), pool_(controller.startPool()), workers_(kWorkers) {
    HttpLimits limits;
    limits.maxConnections = connectionCap();
    server_ = std::make_unique<HttpServer>(
        [this](HttpRequest& request, const HttpServer::Respond& respond) { handle(request, respond); },
        [](int status, const std::string& message) { return jsonError(status, message); }, limits, log);
}

Api::~Api() { stop(); }

// On failure the server fills `error` and nothing is logged.
bool Api::start(const HostPort& at, std::string& error) {
    if (!server_->start(at, error)) return false;
    log_.event("api", {{"listen", at.host + ":" + std::to_string(at.port)}},
               "api listening on " + at.host + ":" + std::to_string(at.port));
    return true;
}

// The server stops first so no new request can queue work; the destructor also calls this.
void Api::stop() {
    server_->stop();
    // Requests still queued are dropped; those under way end within the
    // loop's answer time.
    workers_.stop();
    workers_.join();
}

template <typename Work>
void Api::later(const HttpServer::Respond& respond, Work work) {
    // `respond` is copied into the task because the handler returns before the work runs. Any
    // exception from `work` becomes a 500, so respond is still called.
    asio::post(workers_, [respond, work = std::move(work)]() mutable {
        HttpResponse answer;
        try {
            answer = work();
        } catch (const std::exception&) {
            answer = jsonError(500, "internal error");
        }
        respond(std::move(answer));
    });
}

// A function try block: an exception anywhere in routing or in an immediate answer becomes a 500.
void Api::handle(HttpRequest& request, const HttpServer::Respond& respond) try {
    const std::optional<Target> target = parseTarget(request.target);
    if (!target) return respond(jsonError(400, "bad %-escape in the request target"));
    std::string name;
    const Route route = routeOf(request.method, target->path, name);
    // One snapshot per request; its tokens decide access, and the same snapshot serves /metrics.
    const SnapshotPtr snap = controller_.snapshot();
    const Access access =
        authorize(route, request.authorization, Tokens{snap->token, snap->banToken, snap->readToken});
    if (access.verdict != Verdict::allowed) return respond(refusal(access.verdict));

    // An absent region is "", meaning no filter. Only a non-empty region is checked for UTF-8.
    const std::string region = target->param("region").value_or("");
    if (!region.empty() && !validUtf8(region)) return respond(jsonError(400, "region must be UTF-8 text"));
    const LiveSet& pool = controller_.pool();
    switch (route) {
    case Route::random: {
        // Without a region any live proxy is drawn. A miss answers 404 when the pool has entries
        // but none in that region, and 503 when the pool is empty, even if a region was asked.
        if (auto proxy = region.empty() ? pool.random(draw()) : pool.random(draw(), region))
            return respond(textAnswer(*proxy));
        if (!region.empty() && pool.size() > 0) return respond(jsonError(404, "no live proxy in region " + region));
        return respond(jsonError(503, "the pool is empty"));
    }
    case Route::proxies: {
        json out = json::array();
        for (const PoolEntry& e : pool.entries())
            if (e.region.find(region) != std::string::npos) out.push_back(e.proxy);
        if (!region.empty() && out.empty()) return respond(jsonError(404, "no live proxy in region " + region));
        return respond(jsonAnswer(200, out));
    }
    case Route::names: {
        json out = json::array();
        for (const PoolEntry& e : pool.entries()) out.push_back(e.name);
        return respond(jsonAnswer(200, out));
    }
    case Route::all: {
        // NAME -> IP:port, the shape crawlers read from the other pools.
        std::vector<PoolEntry> entries = pool.entries();
        // ordered_json keeps insertion order, so sorting first puts the keys in name order; if two
        // entries shared a name, the later one would overwrite the earlier.
        std::sort(entries.begin(), entries.end(), [](const PoolEntry& a, const PoolEntry& b) { return a.name < b.name; });
        json out = json::object();
        for (PoolEntry& e : entries) out[e.name] = std::move(e.proxy);
        return respond(jsonAnswer(200, out));
    }
    case Route::count: return respond(textAnswer(std::to_string(pool.size())));
    case Route::metrics: return respond(textAnswer(renderMetrics(snap->metrics), "text/plain; version=0.0.4"));
    case Route::page:
        if (page_.empty()) return respond(jsonError(404, "no dashboard in this build"));
        return respond(textAnswer(std::string(page_), "text/html; charset=utf-8"));
    // `access` is copied so that hosts() knows whether management addresses may be shown.
    case Route::hosts: return later(respond, [this, access] { return hosts(access); });
    case Route::events: {
        double since = 0;
        if (auto text = target->param("since")) {
            char* end = nullptr;
            // The whole text must parse as a finite number: "17.5" is accepted, while "17s", "",
            // "inf" and "nan" answer 400.
            since = std::strtod(text->c_str(), &end);
            if (text->empty() || *end != '\0' || !std::isfinite(since))
                return respond(jsonError(400, "since must be UNIX seconds"));
        }
        return later(respond, [this, since] { return events(since); });
    }
    // The name is copied into the task; the request it came from may be gone by the time the task
    // runs.
    case Route::redial: return later(respond, [this, name] { return redial(name); });
    case Route::ban: {
        // The body is checked here on the server thread, so a malformed body costs no worker.
        std::optional<std::string> proxy = parseBanBody(request.body);
        if (!proxy) return respond(jsonError(400, R"(the body must be {"proxy":"IP:port"})"));
        return later(respond, [this, proxy = *proxy] { return ban(proxy); });
    }
    case Route::unknown: break;
    }
    // Reached only by Route::unknown; every other case returns above.
    respond(jsonError(404, "no such endpoint"));
} catch (const std::exception&) {
    respond(jsonError(500, "internal error"));
}

// Takes the shared view from Redis when it answers; otherwise this controller's own snapshot, with
// each host view copied as a record.
HttpResponse Api::hosts(const Access& access) const {
    SnapshotPtr snap = controller_.snapshot();
    std::optional<HostsAnswer> answer = redisHosts(pool_, *snap);
    if (!answer) {
        answer = HostsAnswer{snap->fleet, static_cast<long long>(snap->live), snap->owner, snap->redisUp, {}};
        for (const auto& h : snap->hosts) answer->hosts.push_back(*h);
    }
    // Management addresses are for operators only.
    std::string records = "[";
    for (const HostRecord& r : answer->hosts) {
        if (records.size() > 1) records += ',';
        // Addresses are included only when an admin or read token was given.
        records += recordJson(r, access.addresses ? RecordFields::all : RecordFields::withoutAddress);
    }
    records += ']';
    // This controller's Redis refusals (error replies), by command.
    const json errors = snap->metrics.redisErrors;
    // The buffer is reserved at the size of the records plus a small margin for the scalar fields.
    return textAnswer(FlatJson(records.size() + 256)
                          .integer("fleet", answer->fleet)
                          .integer("live", answer->live)
                          .text("owner", answer->owner)
                          .boolean("redis_up", answer->redisUp)
                          .raw("hosts", records)
                          .raw("redis_errors", errors.dump())
                          .text("redis_error", snap->redisLastError)
                          .finish(),
                      "application/json");
}

// Redis is read from max(since, now − kEventsSeconds), so since=0 returns only the recent window.
// The loop fallback gets the raw `since`.
HttpResponse Api::events(double since) {
    Controller& c = controller_;
    std::optional<std::vector<RedialEvent>> found =
        redisEvents(pool_, *c.snapshot(), std::max(since, unixNow() - kEventsSeconds));
    // Runs only when Redis is not configured, down or silent.
    if (!found) found = onLoop(c, [&c, since] { return c.eventsSince(since); });
    if (!found) return jsonError(503, "the controller is stopping");
    json out = json::array();
    for (const RedialEvent& e : *found)
        out.push_back({{"t", e.t}, {"host", e.host}, {"seconds", e.seconds}, {"outcome", e.outcome}, {"ip", e.ip}});
    return jsonAnswer(200, out);
}

// Turns a demand's outcome into an answer; nullopt means the loop did not answer. `elsewhere`
// forwards the demand through Redis to the holder of the host's lease, and `reason` travels with
// it.
HttpResponse Api::demandAnswer(std::optional<Controller::Demand> result, const std::string& name,
                               const std::string& reason) const {
    if (!result) return jsonError(503, "the controller is stopping");
    switch (*result) {
    case Controller::Demand::accepted: return jsonAnswer(202, {{"redial", name}});
    case Controller::Demand::unknown: return jsonError(404, "no host named " + name);
    case Controller::Demand::underWay: return jsonError(409, "a redial of " + name + " is under way");
    case Controller::Demand::elsewhere: {
        Forwarded f = forwardDemand(pool_, *controller_.snapshot(), name, reason);
        return jsonAnswer(f.status, f.body);
    }
    }
    return jsonError(500, "internal error");
}

// The demand runs on the loop, where the controller's host state lives, with "api" as its reason.
HttpResponse Api::redial(const std::string& name) {
    Controller& c = controller_;
    return demandAnswer(onLoop(c, [&c, name] { return c.demand(name, "api"); }), name, "api");
}

HttpResponse Api::ban(const std::string& proxy) {
    Controller& c = controller_;
    auto found = onLoop(c, [&c, proxy] {
        Controller::Demand result;
        // `result` is read only when a host name comes back.
        auto name = c.ban(proxy, result);
        return std::make_pair(name, result);
    });
    if (!found) return jsonError(503, "the controller is stopping");
    const std::string reason = "ban of " + proxy;
    // A local host holding the proxy goes through the normal demand path.
    if (found->first) return demandAnswer(found->second, *found->first, reason);
    // Published by another controller's host?
    if (auto name = hostPublishing(pool_, *controller_.snapshot(), proxy))
        return demandAnswer(Controller::Demand::elsewhere, *name, reason);
    // Also reached when Redis does not answer.
    return jsonError(404, "no host holds " + proxy);
}

}  // namespace dialpool
