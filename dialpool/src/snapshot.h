// What the API threads read: an immutable copy of the controller's state,
// published by the event loop after every change.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "metrics.h"

namespace dialpool {

struct HostView {
    std::string name;
    std::string address;
    std::uint16_t port = 0;
    std::uint16_t proxyPort = 0;
    std::string state;
    std::string ip;
    std::string region;  // UTF-8
    std::string proxy;   // "IP:proxy_port" while published, else ""
    double published = 0;   // UNIX s of the publish, 0: never
    double lastRedial = 0;  // UNIX s of the last start, 0: never
    std::int64_t elapsedMs = 0;
    std::uint64_t redials = 0;
    std::uint64_t failures = 0;
    std::uint64_t repeats = 0;
    std::string owner;
};

struct Snapshot {
    std::string owner;
    std::size_t fleet = 0;
    std::size_t live = 0;
    bool redisUp = false;
    std::vector<HostView> hosts;  // in fleet-file order
    MetricsSnapshot metrics;
};

using SnapshotPtr = std::shared_ptr<const Snapshot>;

// One redial as /events and KEY:events show it.
struct RedialEvent {
    double t = 0;  // UNIX s at its end
    std::string host;
    double seconds = 0;
    std::string outcome;
    std::string ip;
};

}  // namespace dialpool
