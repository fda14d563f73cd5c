// parseFleet, as `check` and SIGHUP run it: any bytes give a fleet or
// errors, never a crash, an assertion of the TOML library or undefined
// behaviour (the library is built here with its assertions on). Errors
// carry a line of the file, in order; a fleet that loads holds only what
// the checks let through.
#include <algorithm>
#include <cstdio>
#include <set>

#include "fleet.h"
#include "fuzz_support.h"
#include "toml_screen.h"

namespace {

void checkFleet(const dialpool::Fleet& fleet) {
    const dialpool::PoolConfig& pool = fleet.pool;
    FUZZ_CHECK(!pool.key.empty() && pool.key.size() <= 200);
    FUZZ_CHECK(pool.interval >= 0 && pool.interval <= 604800);
    FUZZ_CHECK(pool.jitter >= 0 && pool.jitter <= 1);
    FUZZ_CHECK(pool.timeout >= 1 && pool.timeout <= 3600);
    FUZZ_CHECK(pool.leaseTtl >= 2 && pool.leaseTtl <= 3600);
    FUZZ_CHECK(pool.maxConcurrent >= 1);
    FUZZ_CHECK(pool.api.port >= 1 && dialpool::validAddress(pool.api.host));
    FUZZ_CHECK(!pool.token || !pool.token->empty());
    std::set<std::string> names;
    for (const dialpool::HostConfig& host : fleet.hosts) {
        FUZZ_CHECK(dialpool::validHostName(host.name));
        FUZZ_CHECK(dialpool::validAddress(host.address));
        FUZZ_CHECK(host.port >= 1 && host.proxyPort >= 1);
        FUZZ_CHECK(names.insert(host.name).second);
    }
    if (fleet.check) {
        FUZZ_CHECK(fleet.check->port >= 1 && !fleet.check->target.empty() && fleet.check->target[0] == '/');
        FUZZ_CHECK(fleet.check->user.has_value() == fleet.check->password.has_value());
    }
}

}  // namespace

// A ca_file may name any path; keep a device like /dev/stdin from waiting.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    return std::freopen("/dev/null", "r", stdin) ? 0 : 1;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto screened = dialpool::screenToml(text);
    const dialpool::FleetLoad load = dialpool::parseFleet(text, "/nonexistent-fuzz/fleet.toml");

    const int lines = static_cast<int>(std::count(text.begin(), text.end(), '\n')) + 1;
    int previous = 1;
    for (const dialpool::FleetError& error : load.errors) {
        FUZZ_CHECK(error.line >= previous && error.line <= lines);
        FUZZ_CHECK(!error.message.empty());
        previous = error.line;
    }
    if (screened) {
        FUZZ_CHECK(load.errors.size() == 1 && load.errors[0].line == screened->line);
        return 0;
    }
    if (load.ok()) checkFleet(load.fleet);
    return 0;
}
