/*
 * Compares the running fleet with the re-read one and sorts the difference into hosts to add,
 * change or remove, pool keys that need a restart, and check settings to apply. Hosts are matched
 * by name through maps of pointers into both fleets, so the fleets must outlive the call, while
 * the plan holds its own HostConfig values.
 */
#include "reload.h"

#include <map>

namespace dialpool {

namespace {

// Two absent URLs count as the same; one absent and one present differ.
bool sameRedis(const std::optional<RedisUrl>& a, const std::optional<RedisUrl>& b) {
    if (!a || !b) return !a && !b;
    return *a == *b;
}

}  // namespace

bool sameCheck(const std::optional<CheckConfig>& a, const std::optional<CheckConfig>& b) {
    if (!a || !b) return !a && !b;
    return a->url == b->url && a->expectStatus == b->expectStatus && a->expectIp == b->expectIp &&
           a->timeout == b->timeout && a->interval == b->interval && a->failures == b->failures &&
           a->user == b->user && a->password == b->password && a->caFile == b->caFile;
}

ReloadPlan planReload(const Fleet& old, const Fleet& next) {
    ReloadPlan plan;
    std::map<std::string, const HostConfig*> before, after;
    // When a name appears twice in one file, the map keeps the later host.
    for (const HostConfig& h : old.hosts) before[h.name] = &h;
    for (const HostConfig& h : next.hosts) after[h.name] = &h;
    for (const HostConfig& h : next.hosts) {
        auto it = before.find(h.name);
        // A host is changed only when address, port or proxy port differ; other differing fields
        // put it in no list.
        if (it == before.end()) plan.added.push_back(h);
        else if (it->second->address != h.address || it->second->port != h.port ||
                 it->second->proxyPort != h.proxyPort)
            plan.changed.push_back(h);
    }
    for (const HostConfig& h : old.hosts)
        if (!after.count(h.name)) plan.removed.push_back(h.name);

    const PoolConfig& o = old.pool;
    const PoolConfig& n = next.pool;
    if (!sameRedis(o.redis, n.redis)) plan.restartOnly.push_back("redis");
    if (o.key != n.key) plan.restartOnly.push_back("key");
    if (o.api.host != n.api.host || o.api.port != n.api.port) plan.restartOnly.push_back("api");
    // Starts from the new pool and puts back the three restart-only settings, so redis, key and
    // api never change live even when they differ.
    plan.pool = n;
    plan.pool.redis = o.redis;
    plan.pool.key = o.key;
    plan.pool.api = o.api;
    plan.check = next.check;
    plan.checkChanged = !sameCheck(old.check, next.check);
    return plan;
}

}  // namespace dialpool
