#include "leases.h"

#include <algorithm>

#include "decisions.h"

namespace dialpool {

std::size_t leaseShare(std::size_t fleet, std::size_t controllers) {
    if (controllers == 0) return fleet;
    return (fleet + controllers - 1) / controllers;
}

LeasePlan planLeases(std::size_t held, std::size_t fleet, std::size_t controllers) {
    LeasePlan plan;
    const std::size_t share = leaseShare(fleet, controllers);
    if (held < share) plan.take = std::min(share, fleet) - held;
    else if (held > share + 1) plan.release = held - share;
    return plan;
}

TakeOver takeOver(const TakenRecord& record, bool fresh, double nowUnix, const PoolConfig& pool, double draw) {
    TakeOver t;
    t.dueUnix = nowUnix;
    const bool live = record.state == "live" || record.state == "repeat";
    if (!fresh && live && record.published > 0 && !record.proxy.empty() && record.inHash == record.proxy) {
        t.keepPublished = true;
        t.dueUnix = std::max(nowUnix, record.published + intervalSeconds(pool, draw));
        return t;
    }
    t.withdraw = !record.inHash.empty();
    if (record.state == "redialling" && record.lastRedial > 0)
        t.dueUnix = std::max(nowUnix, record.lastRedial + pool.timeout + kClockSlack);
    return t;
}

const char* const kRenewScript = R"lua(
local lost = {}
for i, k in ipairs(KEYS) do
  local v = redis.call('GET', k)
  if v == ARGV[1] then
    redis.call('PEXPIRE', k, ARGV[2])
  elseif v == false and ARGV[3] == '1' then
    redis.call('SET', k, ARGV[1], 'PX', ARGV[2])
  else
    lost[#lost + 1] = i
  end
end
return lost
)lua";

const char* const kAcquireScript = R"lua(
local got = {}
local max = tonumber(ARGV[3])
local taken = 0
for i, k in ipairs(KEYS) do
  if taken >= max then break end
  if redis.call('SET', k, ARGV[1], 'NX', 'PX', ARGV[2]) then
    local name = ARGV[5 + i]
    taken = taken + 1
    got[#got + 1] = i
    got[#got + 1] = redis.call('HGET', ARGV[5], name) or ''
    got[#got + 1] = redis.call('HGET', ARGV[4], name) or ''
  end
end
return got
)lua";

const char* const kReleaseScript = R"lua(
local n = 0
for _, k in ipairs(KEYS) do
  if redis.call('GET', k) == ARGV[1] then
    redis.call('DEL', k)
    n = n + 1
  end
end
return n
)lua";

}  // namespace dialpool
