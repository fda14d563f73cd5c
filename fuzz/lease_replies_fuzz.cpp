// The replies of the tick pipeline and of the lease scripts, as Redis (or
// whatever answers in its place) may send them. Every position read is in
// range and names a lease once; a taken host's record, whatever it says,
// never holds its next redial back longer than the previous holder could
// have: one interval after a publish, one timeout after a request.
#include <set>

#include "fuzz_support.h"
#include "leases.h"
#include "pool_commands.h"
#include "records.h"

namespace {

using dialpool::RedisValue;

// A reply tree from the input: a type byte, then its text (a field), its
// integer (8 bytes) or its elements (a count byte, then each element).
RedisValue readValue(fuzz::Input& input, int depth) {
    RedisValue v;
    const std::uint8_t type = input.byte();
    switch (type % 6) {
    case 0: v.type = RedisValue::Type::nil; break;
    case 1: v.type = RedisValue::Type::string; break;
    case 2: v.type = RedisValue::Type::integer; break;
    case 3: v.type = RedisValue::Type::array; break;
    case 4: v.type = RedisValue::Type::status; break;
    default: v.type = RedisValue::Type::error; break;
    }
    if (v.type == RedisValue::Type::integer) {
        std::uint64_t bits = 0;
        // Small numbers from one byte, so that positions in range are common.
        if (type & 0x80) {
            for (int k = 0; k < 8; ++k) bits = bits << 8 | input.byte();
        } else {
            bits = input.byte();
            if (type & 0x40) bits = ~bits + 1;
        }
        v.integer = static_cast<long long>(bits);
    } else if (v.type == RedisValue::Type::array) {
        const std::size_t count = depth < 3 ? input.byte() % 32 : 0;
        for (std::size_t k = 0; k < count; ++k) v.elements.push_back(readValue(input, depth + 1));
    } else if (v.type != RedisValue::Type::nil) {
        v.str = std::string(input.field());
    }
    return v;
}

void checkPositions(const std::vector<std::size_t>& positions, std::size_t count) {
    std::set<std::size_t> seen;
    for (std::size_t p : positions) {
        FUZZ_CHECK(p < count);
        FUZZ_CHECK(seen.insert(p).second);
    }
}

template <typename Entries>
std::vector<std::size_t> positionsOf(const Entries& entries) {
    std::vector<std::size_t> out;
    for (const auto& e : entries) out.push_back(e.position);
    return out;
}

void checkTakeOver(const dialpool::TakenLease& lease, bool fresh, double draw) {
    dialpool::PoolConfig pool;
    pool.interval = 300;
    pool.jitter = 0.1;
    pool.timeout = 90;
    const double now = 1.7e9;
    const dialpool::HostRecord was = dialpool::parseRecord(lease.record).value_or(dialpool::HostRecord{});
    const dialpool::TakenRecord previous{was.state, was.published, was.lastRedial, was.proxy, lease.inHash};
    const dialpool::TakeOver t = dialpool::takeOver(previous, fresh, now, pool, draw);
    const double longest = std::max(pool.interval * (1 + pool.jitter), pool.timeout + dialpool::kClockSlack);
    FUZZ_CHECK(t.dueUnix >= now && t.dueUnix <= now + longest);
    FUZZ_CHECK(!(t.keepPublished && t.withdraw));
    FUZZ_CHECK(!t.keepPublished || (!fresh && !lease.inHash.empty()));
    FUZZ_CHECK(t.withdraw == (!t.keepPublished && !lease.inHash.empty()));
}

}  // namespace

// Input: how many leases were renewed and tried, the tick's replies, then
// one script reply.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Input input(data, size);
    const std::size_t renewing = input.byte() % 8;
    const std::size_t tried = input.byte() % 8;
    const std::uint8_t options = input.byte();

    std::vector<RedisValue> replies;
    const std::size_t count = input.byte() % 8;
    for (std::size_t k = 0; k < count; ++k) replies.push_back(readValue(input, 1));
    if (const auto tick = dialpool::readTick(replies, renewing)) {
        FUZZ_CHECK(replies.size() == 4 + (renewing ? 1 : 0));
        FUZZ_CHECK(tick->controllers >= 1);
        FUZZ_CHECK(tick->renewed == (renewing > 0));
        FUZZ_CHECK(tick->renewError.empty() || tick->lost.empty());
        checkPositions(positionsOf(tick->lost), renewing);
        FUZZ_CHECK(tick->demands.size() <= replies[3].elements.size());
    }

    const RedisValue script = readValue(input, 0);
    checkPositions(positionsOf(dialpool::readRenew(script, renewing)), renewing);
    // The pool's write script answers (position, holder) the same way.
    for (const dialpool::Refusal& r : dialpool::readPoolWrite(script, tried)) FUZZ_CHECK(r.position < tried);
    const std::vector<dialpool::TakenLease> taken = dialpool::readAcquire(script, tried);
    std::vector<std::size_t> positions;
    for (const dialpool::TakenLease& lease : taken) {
        positions.push_back(lease.position);
        checkTakeOver(lease, options & 1, (options >> 1) / 128.0);
    }
    checkPositions(positions, tried);
    return 0;
}
