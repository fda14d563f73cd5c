/*
 * Does the blocking Redis work of the API's worker threads through one hiredis connection per
 * thread. The connection is made lazily, found via sentinels when the URL names them, dropped on
 * any failure or master change, and remade on the next call. The public functions build /hosts,
 * /events, demand forwarding and proxy lookup from hashes, lists and lease keys under the pool
 * key. Each returns nullopt, or an error status, when Redis is not configured, known down or
 * silent, so the callers can fall back to memory.
 */
#include "api_redis.h"

#include <hiredis/hiredis.h>

#include <algorithm>
#include <unordered_map>

#include "controller.h"
#include "hiredis_glue.h"
#include "master_locator.h"
#include "redis_handshake.h"
#include "sentinel.h"

namespace dialpool {

namespace {

using json = nlohmann::ordered_json;

// Each API thread keeps its own short-timeout connection; any failure
// drops it and the answer comes from memory. With sentinels, each connect
// asks them for the master first, as the controller's links do.
class ThreadRedis {
public:
    // Frees the connection when its thread ends.
    ~ThreadRedis() { drop(); }

    // nullptr: Redis did not answer.
    redisReply* run(const RedisUrl& url, const std::vector<std::string>& args) {
        // The controller's links moved to another master since this
        // connection was made: the old one may still take writes.
        if (context_ && url.viaSentinels() && masterSeen().moves != moves_) drop();
        // Connects lazily; nullptr here means no reachable master.
        if (!context_ && !connect(url)) return nullptr;
        redisReply* reply = command(context_, args);
        // A node that became a replica: the next call finds the new master.
        if (!reply || (url.viaSentinels() && reply->type == REDIS_REPLY_ERROR &&
                       isReadOnlyError(std::string_view(reply->str, reply->len))))
            drop();
        return reply;
    }

private:
    // Connect within 300 ms and each command within 500 ms, so a dead Redis delays a worker by
    // under a second per call.
    static constexpr timeval kConnectTimeout{0, 300000};
    static constexpr timeval kIoTimeout{0, 500000};

    static redisContext* dial(const HostPort& server) {
        redisContext* c = redisConnectWithTimeout(server.host.c_str(), server.port, kConnectTimeout);
        if (!c) return nullptr;
        // hiredis can return a context that carries an error; it is freed here rather than kept.
        if (c->err || redisSetTimeout(c, kIoTimeout) != REDIS_OK) {
            redisFree(c);
            return nullptr;
        }
        return c;
    }

    // argv and lens point into `args`, which must outlive the call. The explicit lengths keep
    // binary values intact. hiredis returns nullptr on an I/O failure.
    static redisReply* command(redisContext* c, const std::vector<std::string>& args) {
        std::vector<const char*> argv;
        std::vector<std::size_t> lens;
        for (const std::string& a : args) {
            argv.push_back(a.data());
            lens.push_back(a.size());
        }
        return static_cast<redisReply*>(redisCommandArgv(c, static_cast<int>(argv.size()), argv.data(), lens.data()));
    }

    // The reply as a value; nil when none came.
    static RedisValue ask(redisContext* c, const std::vector<std::string>& args) {
        redisReply* r = command(c, args);
        if (!r) return {};
        RedisValue v = toRedisValue(r);
        freeReplyObject(r);
        return v;
    }

    // Without sentinels the URL's own address is used. With sentinels the master the controller
    // last saw is tried first. Then each sentinel is asked in order_, skipping those that cannot
    // be reached or name no master, and the one that answers is moved to the front. order_ is
    // reset only when the URL's sentinel list changes.
    bool connect(const RedisUrl& url) {
        if (!url.viaSentinels()) return open(url, {url.host, url.port});
        const MasterSeen seen = masterSeen();
        moves_ = seen.moves;
        if (seen.address && open(url, *seen.address)) return true;
        if (listed_ != url.sentinels) listed_ = order_ = url.sentinels;
        for (std::size_t i = 0; i < order_.size(); ++i) {
            redisContext* sentinel = dial(order_[i]);
            if (!sentinel) continue;
            if (auto auth = authCommand(url)) ask(sentinel, *auth);
            MasterAnswer answer = readMasterAddr(ask(sentinel, masterAddrCommand(url.master)), url.master);
            redisFree(sentinel);
            if (!answer.master) continue;
            preferSentinel(order_, i);
            return open(url, *answer.master);
        }
        return false;
    }

    // Every handshake command must give neither nil nor an error. With sentinels, ROLE must also
    // confirm a master, since the address may be stale.
    bool open(const RedisUrl& url, const HostPort& server) {
        context_ = dial(server);
        if (!context_) return false;
        for (const RedisCommand& args : handshakeCommands(url)) {
            RedisValue r = ask(context_, args);
            if (r.type == RedisValue::Type::nil || r.type == RedisValue::Type::error) return drop(), false;
        }
        if (url.viaSentinels() && !notMasterBecause(ask(context_, {"ROLE"})).empty()) return drop(), false;
        return true;
    }

    void drop() {
        if (context_) redisFree(context_);
        context_ = nullptr;
    }

    redisContext* context_ = nullptr;
    std::vector<HostPort> listed_;  // the URL's sentinels
    std::vector<HostPort> order_;   // the one that answered last first
    std::uint64_t moves_ = 0;       // masterSeen().moves when connected
};

// One connection per thread, so no locking is needed around hiredis.
thread_local ThreadRedis threadRedis;

// Non-copyable so each reply is freed exactly once, also on the early returns.
struct ReplyPtr {
    explicit ReplyPtr(redisReply* r) : r(r) {}
    ~ReplyPtr() {
        if (r) freeReplyObject(r);
    }
    ReplyPtr(const ReplyPtr&) = delete;
    ReplyPtr& operator=(const ReplyPtr&) = delete;
    redisReply* r;
};

// A reply without a string body reads as "".
std::string replyString(const redisReply* r) { return r->str ? std::string(r->str, r->len) : std::string(); }

// KEY as (name, proxy); nullopt when Redis is away or does not answer.
using Pairs = std::vector<std::pair<std::string, std::string>>;

// HGETALL answers a flat array alternating field and value; the k+1 bound drops an odd trailing
// element.
std::optional<Pairs> redisPool(const PoolConfig& pool, const Snapshot& snap) {
    if (!pool.redis || !snap.redisUp) return std::nullopt;
    ReplyPtr reply(threadRedis.run(*pool.redis, {"HGETALL", pool.key}));
    if (!reply.r || reply.r->type != REDIS_REPLY_ARRAY) return std::nullopt;
    Pairs out;
    for (std::size_t k = 0; k + 1 < reply.r->elements; k += 2)
        out.emplace_back(replyString(reply.r->element[k]), replyString(reply.r->element[k + 1]));
    return out;
}

}  // namespace

// Three round trips: the records, the lease holders and the pool size. Any one failing abandons
// the whole answer so the caller falls back to memory as a unit.
std::optional<HostsAnswer> redisHosts(const PoolConfig& pool, const Snapshot& snap) {
    if (!pool.redis || !snap.redisUp) return std::nullopt;
    ReplyPtr records(threadRedis.run(*pool.redis, {"HGETALL", pool.key + ":hosts"}));
    if (!records.r || records.r->type != REDIS_REPLY_ARRAY) return std::nullopt;
    std::vector<std::string> mget{"MGET"};
    for (const auto& h : snap.hosts) mget.push_back(pool.key + ":lease:" + h->name);
    // No MGET is sent for an empty fleet, as the command needs a key.
    ReplyPtr owners(snap.hosts.empty() ? nullptr : threadRedis.run(*pool.redis, mget));
    // One reply per host is required so that element k lines up with snap.hosts[k].
    if (!snap.hosts.empty() && (!owners.r || owners.r->type != REDIS_REPLY_ARRAY ||
                                owners.r->elements != snap.hosts.size()))
        return std::nullopt;
    ReplyPtr live(threadRedis.run(*pool.redis, {"HLEN", pool.key}));
    if (!live.r || live.r->type != REDIS_REPLY_INTEGER) return std::nullopt;
    std::unordered_map<std::string, std::string> byName;
    for (std::size_t k = 0; k + 1 < records.r->elements; k += 2)
        byName[replyString(records.r->element[k])] = replyString(records.r->element[k + 1]);
    HostsAnswer answer{snap.fleet, live.r->integer, snap.owner, true, {}};
    for (std::size_t k = 0; k < snap.hosts.size(); ++k) {
        const HostView& view = *snap.hosts[k];
        std::optional<HostRecord> record;
        auto it = byName.find(view.name);
        // A missing or unparseable record falls back to this controller's view of the host.
        if (it != byName.end()) record = parseRecord(it->second);
        if (!record) record = view;
        // The fleet file as this controller read it.
        record->name = view.name;
        record->address = view.address;
        record->port = view.port;
        record->proxyPort = view.proxyPort;
        const redisReply* owner = owners.r->element[k];
        // A nil lease reads as "", no holder.
        record->owner = owner->type == REDIS_REPLY_STRING ? replyString(owner) : "";
        answer.hosts.push_back(std::move(*record));
    }
    return answer;
}

// KEY:events is newest first: what is older than `floor` ends the read.
std::optional<std::vector<RedialEvent>> redisEvents(const PoolConfig& pool, const Snapshot& snap, double floor) {
    if (!pool.redis || !snap.redisUp) return std::nullopt;
    ReplyPtr reply(threadRedis.run(*pool.redis, {"LRANGE", pool.key + ":events", "0",
                                                 std::to_string(kEventsKept - 1)}));
    if (!reply.r || reply.r->type != REDIS_REPLY_ARRAY) return std::nullopt;
    std::vector<RedialEvent> out;
    for (std::size_t k = 0; k < reply.r->elements; ++k) {
        std::optional<RedialEvent> event = parseEvent(replyString(reply.r->element[k]));
        if (!event) continue;
        if (event->t < floor) break;
        out.push_back(std::move(*event));
    }
    std::reverse(out.begin(), out.end());
    return out;
}

Forwarded forwardDemand(const PoolConfig& pool, const Snapshot& snap, const std::string& name,
                        const std::string& reason) {
    // Without Redis the holder cannot be reached, so the demand is refused rather than dropped.
    if (!pool.redis || !snap.redisUp) return {503, {{"error", "redis is away; " + name + " is driven by another controller"}}};
    ReplyPtr owner(threadRedis.run(*pool.redis, {"GET", pool.key + ":lease:" + name}));
    if (!owner.r) return {503, {{"error", "redis did not answer"}}};
    // A nil lease means no controller holds the host just now.
    if (owner.r->type != REDIS_REPLY_STRING)
        return {503, {{"error", "no controller holds " + name + " at the moment; try again in a few seconds"}}};
    const std::string holder = replyString(owner.r);
    ReplyPtr record(threadRedis.run(*pool.redis, {"HGET", pool.key + ":hosts", name}));
    if (record.r && record.r->type == REDIS_REPLY_STRING) {
        const std::optional<HostRecord> r = parseRecord(replyString(record.r));
        // A host already redialling or draining answers 409, as a local demand would.
        if (r && (r->state == "redialling" || r->state == "draining"))
            return {409, {{"error", "a redial of " + name + " is under way"}, {"owner", holder}}};
    }
    const std::string queue = pool.key + ":demand:" + holder;
    // The holder's queue gets "NAME\treason"; for key "p", holder "c2" and host "h1" it is list
    // "p:demand:c2" with "h1\tapi".
    ReplyPtr pushed(threadRedis.run(*pool.redis, {"RPUSH", queue, name + "\t" + reason}));
    if (!pushed.r || pushed.r->type != REDIS_REPLY_INTEGER) return {503, {{"error", "redis did not answer"}}};
    // A holder that died leaves no queue behind for long.
    ReplyPtr expiry(threadRedis.run(*pool.redis, {"EXPIRE", queue, "60"}));
    return {202, {{"redial", name}, {"owner", holder}}};
}

// Returns the first name whose value equals `proxy` exactly, as a string.
std::optional<std::string> hostPublishing(const PoolConfig& pool, const Snapshot& snap, const std::string& proxy) {
    auto pairs = redisPool(pool, snap);
    if (!pairs) return std::nullopt;
    for (auto& [name, value] : *pairs)
        if (value == proxy) return name;
    return std::nullopt;
}

}  // namespace dialpool
