// The one writer of the pool. It turns a decided change of a host into
// writes: the Redis pipeline (from pool_commands.h, every host write fenced
// by the host's lease), the KEY:pool message, this controller's live set
// and its entries in the mirror, and what waits while Redis is away. Its
// verbs are the pool's; it knows no schedule and no lease decisions, and it
// runs on the loop.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "pool_commands.h"
#include "records.h"
#include "snapshot.h"

namespace dialpool {

class RedisLink;
class PoolMirror;

// How a write ended.
struct WriteResult {
    enum class Kind {
        written,  // Redis acknowledged it
        refused,  // the lease is no longer ours: nothing was written
        failed,   // Redis answered with an error (logged by the link)
        notSent,  // Redis is away (or went away before it answered)
    } kind = Kind::notSent;
    std::string detail;  // refused: the lease's holder now ("" when gone); failed: the error
};

class PoolWriter {
public:
    // `redis` and `mirror` are null for a pool in memory only.
    PoolWriter(RedisLink* redis, PoolMirror* mirror, const std::string& key, std::string owner);

    // Hosts whose lease a write found gone or taken (name, holder or "").
    std::function<void(const std::vector<std::pair<std::string, std::string>>& lost)> onLeaseLost;
    // A write went through without an error reply (after errors: repair).
    std::function<void()> onWritten;

    // The pool's script into Redis' cache: first on every connection, and
    // again when Redis says it does not know it (NOSCRIPT).
    void loadScripts();

    // This controller's published hosts (any thread).
    const LiveSet& live() const { return live_; }

    // Out of the pool before the request goes out. `sent` runs once Redis
    // has answered (or at once without Redis).
    void withdraw(const HostRecord& record, std::function<void(const WriteResult&)> sent);

    // Where another run or controller saw `ip` last; nullopt without Redis
    // or without an answer.
    void lookUp(const std::string& ip, std::function<void(std::optional<Sighting>)> done);

    // A redial that ended with an IP: the record (published when it carries
    // a proxy), the sighting and the event. Not written, the sighting and
    // the event wait for the next rewrite (unless the lease is lost).
    void publish(const HostRecord& record, const std::string& ip, const Sighting& sighting,
                 const RedialEvent& event, std::function<void(const WriteResult&)> done);

    // A redial that ended without an IP.
    void recordFailure(const HostRecord& record, const RedialEvent& event);

    // After a (re)connect or a repair: Redis gets what this controller
    // holds, and the entries of names not in the fleet are cleared. `done`
    // gets those names and how much history went out late.
    void rewrite(const std::vector<HostRecord>& held, std::function<bool(const std::string&)> inFleet,
                 std::function<void(std::vector<std::string> stale, std::size_t sightings, std::size_t events)> done);

    // Hosts gone from the fleet that this controller holds: out of KEY and
    // KEY:hosts. `local` (held or not) only leave this controller's memory.
    void remove(const std::vector<std::string>& held, const std::vector<std::string>& local);

    // Hosts just taken over: those with a proxy in their record stay
    // published (now in the live set), `withdraw` leaves KEY, every record
    // is rewritten.
    void adopt(const std::vector<HostRecord>& records, const std::vector<std::string>& withdraw);

    // No longer driven here: out of the live set; Redis is the new holder's.
    void forget(const std::string& name);

    // KEY:seen past the repeat window, in batches.
    void prune(double cutoffUnix);

private:
    using Written = std::function<void(const WriteResult&, std::vector<RedisValue>& replies)>;
    bool redisUp() const;
    void setLocal(const std::string& name, const std::string& proxy, const std::string& region);
    // Sends a pipeline whose first command is a pool write of `hosts`.
    void send(Pipeline commands, std::vector<std::string> hosts, Written then);
    void keepUnsent(History history);

    RedisLink* redis_;
    PoolMirror* mirror_;
    PoolKeys keys_;
    LiveSet live_;
    History unsent_;  // written while Redis was away, sent with the rewrite
};

}  // namespace dialpool
