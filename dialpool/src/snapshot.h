// What the API threads read: an immutable copy of the controller's state,
// published by the event loop at most every kSnapshotEvery, and the live
// set, kept exact at every publish and withdraw.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "metrics.h"
#include "records.h"

namespace dialpool {

// A host as /hosts shows it: its record.
using HostView = HostRecord;

inline constexpr double kSnapshotEvery = 0.15;  // s

struct Snapshot {
    std::string owner;
    std::size_t fleet = 0;
    std::size_t live = 0;
    bool redisUp = false;
    std::string redisLastError;  // "COMMAND: error" until writes succeed again
    // The API's tokens (see api_access.h); reloads may change them.
    std::optional<std::string> token;
    std::optional<std::string> banToken;
    std::optional<std::string> readToken;
    // In fleet-file order; hosts held elsewhere as "unknown". A host's
    // record is shared by the snapshots made while it does not change.
    std::vector<std::shared_ptr<const HostView>> hosts;
    MetricsSnapshot metrics;
};

// One published address as the API hands it out.
struct PoolEntry {
    std::string name;
    std::string proxy;   // IP:port
    std::string region;  // UTF-8, "" when not known
};

// NAME -> IP:port (and region) with an O(1) random pick: the hosts this
// controller has published (an address leaves when its withdraw is
// decided, before the request goes out), or the whole pool's mirror.
class LiveSet {
public:
    void set(const std::string& name, const std::string& proxy, const std::string& region = {}) {
        std::unique_lock<std::shared_mutex> lock(mutex_);
        auto it = index_.find(name);
        if (it != index_.end()) {
            items_[it->second].proxy = proxy;
            items_[it->second].region = region;
            return;
        }
        index_.emplace(name, items_.size());
        items_.push_back(PoolEntry{name, proxy, region});
    }
    void erase(const std::string& name) {
        std::unique_lock<std::shared_mutex> lock(mutex_);
        auto it = index_.find(name);
        if (it == index_.end()) return;
        const std::size_t k = it->second;
        index_.erase(it);
        if (k + 1 != items_.size()) {
            items_[k] = std::move(items_.back());
            index_[items_[k].name] = k;
        }
        items_.pop_back();
    }
    std::vector<PoolEntry> entries() const {
        std::shared_lock<std::shared_mutex> lock(mutex_);
        return items_;
    }
    std::optional<std::string> random(std::mt19937& draw) const {
        std::shared_lock<std::shared_mutex> lock(mutex_);
        if (items_.empty()) return std::nullopt;
        return items_[std::uniform_int_distribution<std::size_t>(0, items_.size() - 1)(draw)].proxy;
    }
    // A random entry whose region holds `part` (UTF-8, a byte substring);
    // nullopt when none does.
    std::optional<std::string> random(std::mt19937& draw, std::string_view part) const {
        std::shared_lock<std::shared_mutex> lock(mutex_);
        std::size_t matches = 0;
        for (const PoolEntry& e : items_) matches += e.region.find(part) != std::string::npos;
        if (matches == 0) return std::nullopt;
        std::size_t k = std::uniform_int_distribution<std::size_t>(0, matches - 1)(draw);
        for (const PoolEntry& e : items_)
            if (e.region.find(part) != std::string::npos && k-- == 0) return e.proxy;
        return std::nullopt;
    }
    std::size_t size() const {
        std::shared_lock<std::shared_mutex> lock(mutex_);
        return items_.size();
    }
    void replace(std::vector<PoolEntry> items) {
        std::unordered_map<std::string, std::size_t> index;
        index.reserve(items.size());
        for (std::size_t k = 0; k < items.size(); ++k) index.emplace(items[k].name, k);
        std::unique_lock<std::shared_mutex> lock(mutex_);
        items_.swap(items);
        index_.swap(index);
    }

private:
    // Many API threads read at once; only the loop writes.
    mutable std::shared_mutex mutex_;
    std::vector<PoolEntry> items_;
    std::unordered_map<std::string, std::size_t> index_;
};

using SnapshotPtr = std::shared_ptr<const Snapshot>;

}  // namespace dialpool
