// The whole pool in memory for this controller's API: a subscription to
// KEY:pool on a connection of its own, seeded from HGETALL KEY on the
// command link, with this controller's own changes applied as it makes
// them. Exact from the seed's answer until either link goes down.
#pragma once

#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "fleet.h"
#include "mirror.h"
#include "redis_link.h"
#include "snapshot.h"

namespace dialpool {

class PoolMirror {
public:
    // This controller's hosts as it knows them now: proxy "" for those it
    // holds but has not published. Read when a seed answers.
    using OwnHosts = std::function<std::vector<PoolEntry>()>;
    using InFleet = std::function<bool(const std::string& name)>;

    PoolMirror(asio::io_context& io, const RedisUrl& url, RedisLink& commands, std::string key, std::string owner,
               OwnHosts ownHosts, InFleet inFleet);

    void start();
    void stop();
    // Whether other controllers write the pool. Alone, this controller's
    // live set is the whole pool: no subscription, no echo of its own
    // changes. With others, it subscribes and seeds.
    void others(bool present);
    // The command link is up (and the rewrite queued): seed once subscribed.
    void seed();
    // The command link went down: not exact until the next seed.
    void lost();

    // One of this controller's own changes, applied at once.
    void own(const std::string& name, const std::string& proxy, const std::string& region);

    bool exact() const { return exact_.load(); }
    const LiveSet& entries() const { return mirror_; }

private:
    void subscribe();
    void pushed(RedisValue& push);

    asio::io_context& io_;
    RedisLink subscriber_;
    RedisLink& commands_;
    std::string key_;
    std::string channel_;
    std::string owner_;
    OwnHosts ownHosts_;
    InFleet inFleet_;
    LiveSet mirror_;
    std::atomic<bool> exact_{false};
    bool subscribed_ = false;
    bool wanted_ = false;  // others write the pool: keep a subscription
    bool seeding_ = false;
    bool stopping_ = false;
    std::uint64_t seedRound_ = 0;
    std::vector<std::string> heard_;  // while seeding
    asio::steady_timer seedRetry_;
};

}  // namespace dialpool
