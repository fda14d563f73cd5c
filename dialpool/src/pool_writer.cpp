#include "pool_writer.h"

#include "pool_mirror.h"
#include "redis_link.h"

namespace dialpool {

namespace {

void ignore(bool, std::vector<RedisValue>&) {}

}  // namespace

PoolWriter::PoolWriter(RedisLink* redis, PoolMirror* mirror, const std::string& key, std::string owner)
    : redis_(redis), mirror_(mirror), keys_(key, std::move(owner)) {}

bool PoolWriter::redisUp() const { return redis_ && redis_->up(); }

// The live set and the mirror change when the change is decided, before
// Redis has it: a withdrawn address is never handed out from here.
void PoolWriter::setLocal(const std::string& name, const std::string& proxy, const std::string& region) {
    if (proxy.empty()) live_.erase(name);
    else live_.set(name, proxy, region);
    if (mirror_) mirror_->own(name, proxy, region);
}

void PoolWriter::withdraw(const HostRecord& record, std::function<void()> sent) {
    setLocal(record.name, "", "");
    // A lost link withdraws it too: the hash is rewritten when it is back.
    if (!redisUp()) return sent();
    redis_->pipeline(withdrawPipeline(keys_, record),
                     [sent = std::move(sent)](bool, std::vector<RedisValue>&) { sent(); });
}

void PoolWriter::lookUp(const std::string& ip, std::function<void(std::optional<Sighting>)> done) {
    if (!redisUp()) return done(std::nullopt);
    redis_->pipeline({{"HGET", keys_.seen, ip}}, [done = std::move(done)](bool ok, std::vector<RedisValue>& replies) {
        std::optional<Sighting> seen;
        if (ok && !replies.empty() && replies[0].type == RedisValue::Type::string) seen = parseSighting(replies[0].str);
        done(seen);
    });
}

void PoolWriter::publish(const HostRecord& record, const std::string& ip, const Sighting& sighting,
                         const RedialEvent& event, std::function<void(bool)> done) {
    if (!record.proxy.empty()) setLocal(record.name, record.proxy, record.region);
    if (!redisUp()) {
        unsentSightings_.emplace_back(ip, sighting);
        unsentEvents_.push_back(event);
        return done(false);
    }
    redis_->pipeline(publishPipeline(keys_, record, ip, sighting, event),
                     [this, ip, sighting, event, done = std::move(done)](bool ok, std::vector<RedisValue>&) {
                         if (!ok) {
                             unsentSightings_.emplace_back(ip, sighting);
                             unsentEvents_.push_back(event);
                         }
                         done(ok);
                     });
}

void PoolWriter::recordFailure(const HostRecord& record, const RedialEvent& event) {
    live_.erase(record.name);
    if (!redisUp()) return unsentEvents_.push_back(event);
    redis_->pipeline(failurePipeline(keys_, record, event), [this, event](bool ok, std::vector<RedisValue>&) {
        if (!ok) unsentEvents_.push_back(event);
    });
}

void PoolWriter::rewrite(const std::vector<HostRecord>& held, std::function<bool(const std::string&)> inFleet,
                         std::function<void(std::vector<std::string>, std::size_t, std::size_t)> done) {
    for (const HostRecord& r : held) setLocal(r.name, r.proxy, r.region);
    Pipeline commands = rewritePipeline(keys_, held, unsentSightings_, unsentEvents_);
    const std::size_t sightings = unsentSightings_.size(), events = unsentEvents_.size();
    unsentSightings_.clear();
    unsentEvents_.clear();
    redis_->pipeline(std::move(commands), [this, inFleet = std::move(inFleet), done = std::move(done), sightings,
                                           events](bool ok, std::vector<RedisValue>& replies) {
        if (!ok || replies.size() < 2) return;
        // The last two replies are the names in KEY and in KEY:hosts.
        std::vector<std::string> stale, unpublish, records;
        for (std::size_t k : {replies.size() - 2, replies.size() - 1})
            for (const RedisValue& name : replies[k].elements) {
                if (inFleet(name.str)) continue;
                (k == replies.size() - 2 ? unpublish : records).push_back(name.str);
                if (std::find(stale.begin(), stale.end(), name.str) == stale.end()) stale.push_back(name.str);
            }
        remove(unpublish, records);
        done(std::move(stale), sightings, events);
    });
}

void PoolWriter::remove(const std::vector<std::string>& unpublish, const std::vector<std::string>& records) {
    for (const std::string& name : unpublish) setLocal(name, "", "");
    if (!redisUp()) return;
    Pipeline commands = removePipeline(keys_, unpublish, records);
    if (!commands.empty()) redis_->pipeline(std::move(commands), ignore);
}

void PoolWriter::adopt(const std::vector<HostRecord>& records, const std::vector<std::string>& withdraw) {
    for (const HostRecord& r : records)
        if (!r.proxy.empty()) setLocal(r.name, r.proxy, r.region);
    for (const std::string& name : withdraw) setLocal(name, "", "");
    if (redisUp()) redis_->pipeline(adoptPipeline(keys_, withdraw, records), ignore);
}

void PoolWriter::forget(const std::string& name) { live_.erase(name); }

void PoolWriter::prune(double cutoffUnix) {
    if (!redisUp()) return;
    constexpr int kBatch = 1000;
    redis_->pipeline(prunePipeline(keys_, cutoffUnix, kBatch), [this](bool ok, std::vector<RedisValue>& replies) {
        if (!ok || replies.empty() || replies[0].elements.empty() || !redisUp()) return;
        std::vector<std::string> ips;
        for (const RedisValue& ip : replies[0].elements) ips.push_back(ip.str);
        redis_->pipeline(forgetSightingsPipeline(keys_, ips), ignore);
    });
}

}  // namespace dialpool
