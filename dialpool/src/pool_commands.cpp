/*
 * Builds the Redis commands that change the pool. Nearly every change goes through one Lua script,
 * run by EVALSHA, that checks each host's lease before touching the live and records hashes,
 * publishes the accepted hosts' lines as one message on the pool channel, and stores sightings and
 * events only when no lease was refused. poolWrite lays out the script's arguments from HostWrite
 * entries and a History, readPoolWrite turns the reply into refusals, and the *Pipeline functions
 * wrap the common operations. The script must be loaded with loadPoolWrite before EVALSHA can find
 * it under poolWriteSha.
 */
#include "pool_commands.h"

#include <openssl/evp.h>

#include <cstring>

namespace dialpool {

// ARGV holds 1 owner, 2 live hash, 3 records hash, 4 channel, 5 seen hash, 6 seen-times set, 7
// events list, 8 last index kept, 9 sighting count and 10 event count. Then come four per host
// (name, live, record, line) in KEYS order, three per sighting (ip, text, millis) and the events.
// A live of "+PROXY" sets, "-" deletes and "" leaves the field, and records work the same way. A
// missing lease reads as holder ''. The reply is flat pairs of 1-based index and holder.
const char* const kPoolWriteScript = R"lua(-- pool_write
local owner = ARGV[1]
local sightings, events = tonumber(ARGV[9]), tonumber(ARGV[10])
local refused, lines = {}, {}
for i, lease in ipairs(KEYS) do
  local at = 10 + (i - 1) * 4
  local holder = redis.call('GET', lease)
  if holder ~= owner then
    refused[#refused + 1] = i
    refused[#refused + 1] = holder or ''
  else
    local name, live, record, line = ARGV[at + 1], ARGV[at + 2], ARGV[at + 3], ARGV[at + 4]
    if live == '-' then
      redis.call('HDEL', ARGV[2], name)
    elseif live ~= '' then
      redis.call('HSET', ARGV[2], name, string.sub(live, 2))
    end
    if record == '-' then
      redis.call('HDEL', ARGV[3], name)
    elseif record ~= '' then
      redis.call('HSET', ARGV[3], name, record)
    end
    if line ~= '' then lines[#lines + 1] = line end
  end
end
if #lines > 0 then
  redis.call('PUBLISH', ARGV[4], owner .. '\n' .. table.concat(lines, '\n'))
end
if #refused == 0 then
  local at = 10 + #KEYS * 4
  for _ = 1, sightings do
    redis.call('HSET', ARGV[5], ARGV[at + 1], ARGV[at + 2])
    redis.call('ZADD', ARGV[6], ARGV[at + 3], ARGV[at + 1])
    at = at + 3
  end
  for _ = 1, events do
    at = at + 1
    redis.call('LPUSH', ARGV[7], ARGV[at])
  end
  if events > 0 then redis.call('LTRIM', ARGV[7], 0, tonumber(ARGV[8])) end
end
return refused
)lua";

const std::string& poolWriteSha() {
    // Computed once. Redis names a loaded script by the lowercase hex SHA-1 of its body, so this
    // matches what SCRIPT LOAD returns without asking the server.
    static const std::string sha = [] {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int size = 0;
        EVP_Digest(kPoolWriteScript, std::strlen(kPoolWriteScript), digest, &size, EVP_sha1(), nullptr);
        static const char hex[] = "0123456789abcdef";
        std::string out;
        for (unsigned int k = 0; k < size; ++k) {
            out += hex[digest[k] >> 4];
            out += hex[digest[k] & 15];
        }
        return out;
    }();
    return sha;
}

RedisCommand loadPoolWrite() { return {"SCRIPT", "LOAD", kPoolWriteScript}; }

PoolKeys::PoolKeys(const std::string& key, std::string owner)
    : live(key),
      records(key + ":hosts"),
      seen(key + ":seen"),
      seenTimes(key + ":seen:t"),
      events(key + ":events"),
      channel(key + ":pool"),
      leasePrefix(key + ":lease:"),
      owner(std::move(owner)) {}

RedisCommand poolWrite(const PoolKeys& keys, std::vector<HostWrite> hosts, const History& history) {
    RedisCommand command;
    // Each host takes one KEYS entry and four arguments; the ten fixed arguments are seven names
    // and three numbers.
    command.reserve(3 + hosts.size() * 5 + 10 + history.sightings.size() * 3 + history.events.size());
    command.push_back("EVALSHA");
    command.push_back(poolWriteSha());
    command.push_back(std::to_string(hosts.size()));
    // Lease keys go into KEYS in the same order as the hosts' arguments further on, so the
    // script's index i lines up with both.
    for (const HostWrite& h : hosts) command.push_back(keys.leasePrefix + h.name);
    for (const std::string* arg : {&keys.owner, &keys.live, &keys.records, &keys.channel, &keys.seen,
                                   &keys.seenTimes, &keys.events})
        command.push_back(*arg);
    // LPUSH puts the newest event at index 0, so LTRIM 0..kEventsKept-1 keeps the kEventsKept
    // newest.
    command.push_back(std::to_string(kEventsKept - 1));
    command.push_back(std::to_string(history.sightings.size()));
    command.push_back(std::to_string(history.events.size()));
    for (HostWrite& h : hosts) {
        // The message line is built before h.name is moved out below; a keep leaves it empty, and
        // the script publishes nothing for that host.
        std::string line;
        if (h.live == HostWrite::Op::set) line = poolMessageLine({h.name, h.proxy, h.region});
        else if (h.live == HostWrite::Op::remove) line = poolMessageLine({h.name, "", ""});
        command.push_back(std::move(h.name));
        switch (h.live) {
        case HostWrite::Op::keep: command.emplace_back(); break;
        // The + prefix lets the script tell a proxy from the "-" of a delete; it strips one
        // character to get the proxy back.
        case HostWrite::Op::set: command.push_back("+" + h.proxy); break;
        case HostWrite::Op::remove: command.push_back("-"); break;
        }
        switch (h.record) {
        case HostWrite::Op::keep: command.emplace_back(); break;
        case HostWrite::Op::set: command.push_back(std::move(h.recordJson)); break;
        case HostWrite::Op::remove: command.push_back("-"); break;
        }
        command.push_back(std::move(line));
    }
    for (const auto& [ip, sighting] : history.sightings) {
        command.push_back(ip);
        command.push_back(sightingText(sighting));
        // The sighting time in milliseconds is the sorted-set score that prunePipeline later
        // ranges over.
        command.push_back(unixMillisText(sighting.unixSeconds));
    }
    for (const RedialEvent& e : history.events) command.push_back(eventJson(e));
    return command;
}

std::vector<Refusal> readPoolWrite(const RedisValue& reply, std::size_t hosts) {
    std::vector<Refusal> out;
    const std::vector<RedisValue>& flat = reply.elements;
    // Walks the pairs and skips any whose index is not an integer in 1..hosts. For three hosts,
    // [2, "ctl-b"] yields host 1 (0-based) held by ctl-b, and an empty holder means no lease was
    // set.
    for (std::size_t k = 0; k + 1 < flat.size(); k += 2) {
        const long long position = flat[k].integer;
        if (flat[k].type != RedisValue::Type::integer || position < 1 || static_cast<std::size_t>(position) > hosts)
            continue;
        out.push_back({static_cast<std::size_t>(position - 1), flat[k + 1].str});
    }
    return out;
}

namespace {

HostWrite recordOnly(const HostRecord& record) {
    HostWrite w;
    w.name = record.name;
    w.record = HostWrite::Op::set;
    w.recordJson = recordJson(record);
    w.region = record.region;
    return w;
}

}  // namespace

Pipeline withdrawPipeline(const PoolKeys& keys, const HostRecord& record) {
    std::vector<HostWrite> hosts(1, recordOnly(record));
    // Removes the live field and rewrites the record in one lease-checked write.
    hosts[0].live = HostWrite::Op::remove;
    Pipeline out;
    out.push_back(poolWrite(keys, std::move(hosts)));
    return out;
}

Pipeline publishPipeline(const PoolKeys& keys, const HostRecord& record, const std::string& ip,
                         const Sighting& sighting, const RedialEvent& event) {
    std::vector<HostWrite> hosts(1, recordOnly(record));
    // A record without a proxy leaves the live field as it is; the sighting and event are stored
    // only if every lease is held.
    if (!record.proxy.empty()) {
        hosts[0].live = HostWrite::Op::set;
        hosts[0].proxy = record.proxy;
    }
    History history;
    history.sightings.emplace_back(ip, sighting);
    history.events.push_back(event);
    Pipeline out;
    out.push_back(poolWrite(keys, std::move(hosts), history));
    return out;
}

Pipeline failurePipeline(const PoolKeys& keys, const HostRecord& record, const RedialEvent& event) {
    History history;
    history.events.push_back(event);
    Pipeline out;
    // Writes the record and the event only, and keeps the live field.
    out.push_back(poolWrite(keys, std::vector<HostWrite>(1, recordOnly(record)), history));
    return out;
}

Pipeline rewritePipeline(const PoolKeys& keys, const std::vector<HostRecord>& records, const History& unsent) {
    Pipeline out;
    // The script runs only when there is something to write, but both HKEYS always follow and read
    // back the names in each hash after the write.
    if (!records.empty() || !unsent.sightings.empty() || !unsent.events.empty()) {
        std::vector<HostWrite> hosts;
        hosts.reserve(records.size());
        for (const HostRecord& r : records) {
            HostWrite w = recordOnly(r);
            // Each record's proxy decides its live field: set when present, removed when empty.
            w.live = r.proxy.empty() ? HostWrite::Op::remove : HostWrite::Op::set;
            w.proxy = r.proxy;
            hosts.push_back(std::move(w));
        }
        out.push_back(poolWrite(keys, std::move(hosts), unsent));
    }
    out.push_back({"HKEYS", keys.live});
    out.push_back({"HKEYS", keys.records});
    return out;
}

Pipeline removePipeline(const PoolKeys& keys, const std::vector<std::string>& names) {
    // No names gives an empty pipeline, so no commands are sent.
    if (names.empty()) return {};
    std::vector<HostWrite> hosts;
    for (const std::string& name : names) {
        HostWrite w;
        w.name = name;
        w.live = HostWrite::Op::remove;
        w.record = HostWrite::Op::remove;
        hosts.push_back(std::move(w));
    }
    Pipeline out;
    out.push_back(poolWrite(keys, std::move(hosts)));
    return out;
}

Pipeline clearPipeline(const PoolKeys& keys, const std::vector<std::string>& unpublish,
                       const std::vector<std::string>& records) {
    Pipeline out;
    // Plain HDEL without lease checks; the withdrawal is announced on the channel in the same
    // pipeline, as the script does for its own changes.
    if (!unpublish.empty()) {
        RedisCommand del{"HDEL", keys.live};
        std::vector<PoolChange> gone;
        for (const std::string& name : unpublish) {
            del.push_back(name);
            gone.push_back({name, "", ""});
        }
        out.push_back(std::move(del));
        out.push_back({"PUBLISH", keys.channel, poolMessage(keys.owner, gone)});
    }
    if (!records.empty()) {
        RedisCommand del{"HDEL", keys.records};
        del.insert(del.end(), records.begin(), records.end());
        out.push_back(std::move(del));
    }
    return out;
}

Pipeline adoptPipeline(const PoolKeys& keys, const std::vector<std::string>& withdraw,
                       const std::vector<HostRecord>& records) {
    std::vector<HostWrite> hosts;
    for (const HostRecord& r : records) {
        HostWrite w = recordOnly(r);
        for (const std::string& name : withdraw)
            if (name == r.name) w.live = HostWrite::Op::remove;
        hosts.push_back(std::move(w));
    }
    Pipeline out;
    out.push_back(poolWrite(keys, std::move(hosts)));
    return out;
}

Pipeline prunePipeline(const PoolKeys& keys, double cutoffUnix, int batch) {
    // The "(" makes the bound exclusive, so only sightings strictly older than the cutoff are
    // listed, at most batch of them.
    return {{"ZRANGEBYSCORE", keys.seenTimes, "-inf", "(" + unixMillisText(cutoffUnix), "LIMIT", "0",
             std::to_string(batch)}};
}

Pipeline forgetSightingsPipeline(const PoolKeys& keys, const std::vector<std::string>& ips) {
    // Removes the IPs from the hash and from the time set together, so the two stay in step.
    if (ips.empty()) return {};
    RedisCommand hdel{"HDEL", keys.seen}, zrem{"ZREM", keys.seenTimes};
    hdel.insert(hdel.end(), ips.begin(), ips.end());
    zrem.insert(zrem.end(), ips.begin(), ips.end());
    return {std::move(hdel), std::move(zrem)};
}

}  // namespace dialpool
