// dialsim: a simulated fleet of dialserver machines for tests, benchmarks
// and the demo. Machine i listens on the i-th loopback address from --first
// and speaks dialserver's protocol: each arrival of bytes is a request, the
// machine "redials" for its dial delay and answers one GBK reply, leaving the
// connection open. Like the real program it runs one redial at a time; a
// request that arrives meanwhile waits its turn and is counted as an overlap.
// The IPs it hands out are documentation and benchmarking addresses: text
// only, never contacted; or, with --ip-first, loopback addresses where a
// test runs a proxy for each.
//
//   dialsim --machines N [--first 127.0.1.1] [--port 19730] [--prefix sim]
//           [--delay-ms A[-B]] [--ips K] [--ip-first 127.X.Y.Z] [--fail KIND=RATE,...]
//           [--override NAME:KEY=VALUE ...] [--log FILE] [--seed S]
//           [--check-redis HOST:PORT[/DB] --check-key KEY]
//           [--fleet-out FILE] [--proxy-port P]
//
// KIND: timeout1, timeout2, garbage, silence (never answers; the request
// lasts until the client closes), drop (closes without an answer).
// Override KEYs: delay-ms, ips, the KINDs, region=TEXT (after pool or ips),
// pool=IP+IP+... (an explicit IP
// pool, e.g. shared by two machines), down=1 (nothing listens: refused).
//
// Request log, one line per request when it ends:
//   NAME start=UNIX end=UNIX outcome=O ip=IP|- published=yes|no|unknown|-
//        overlap=yes|no client=open|gone finished=yes|no peer=A:P
// outcome is one of ip timeout1 timeout2 garbage silence drop, or gone (the
// client left before its queued request began). published is what HEXISTS
// KEY NAME said at arrival (with --check-redis). On SIGTERM/SIGINT the
// requests still under way are logged with finished=no and a summary goes
// to stdout.
#include <hiredis/hiredis.h>
#include <signal.h>
#include <sys/resource.h>

#include <CLI/CLI.hpp>
#include <asio.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "text/codepage.h"

namespace {

using asio::ip::tcp;

// Seconds since the Unix epoch with their fraction, which the log prints with six decimals.
double unixNow() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Converts from UTF-8 to GBK through UTF-16. main treats an empty result for the first region as a
// system without GBK.
std::string gbk(const std::string& utf8) {
    return dial::wideToMultiByte(dial::multiByteToWide(utf8, dial::kCodePageUtf8), dial::kCodePageGbk);
}

// kKinds is both the number of failure kinds and, in Request::outcome, the value for an IP answer;
// outcomes_ has one extra slot for it.
enum Kind { kTimeout1, kTimeout2, kGarbage, kSilence, kDrop, kKinds };
// Kept in the enum's order, because kindByName returns the index and logRequest prints by it.
const char* const kKindNames[kKinds] = {"timeout1", "timeout2", "garbage", "silence", "drop"};

// Matches exactly and with case; any other text gives -1, which callers turn into a parse failure.
int kindByName(const std::string& name) {
    for (int k = 0; k < kKinds; ++k)
        if (name == kKindNames[k]) return k;
    return -1;
}

// Regions as the real program cuts them: at most 12 GBK bytes.
const char* const kRegions[] = {"广东省深圳市", "浙江省杭州市", "江苏省南京市", "北京市",
                                "上海市",       "四川省成都市", "湖北省武汉市", "福建省厦门市",
                                "山东省青岛市", "河南省郑州市", "辽宁省沈阳市", "陕西省西安市"};

// The n-th (0-based) address of the text-only pool: the three documentation
// /24s first, then the benchmarking 198.18.0.0/15; .0 and .255 never.
std::string poolAddress(std::size_t n) {
    static const unsigned docNets[3] = {0xC0000200u, 0xC6336400u, 0xCB007100u};
    unsigned value;
    // The first 3 * 254 = 762 ordinals fill the three /24s in turn, hosts 1 to 254. For example, n
    // = 254 is host 1 of the second net.
    if (n < 3 * 254) {
        value = docNets[n / 254] + 1 + static_cast<unsigned>(n % 254);
    } else {
        // Later ordinals fill consecutive /24s of the second range, 254 each: n = 762 is base + 1
        // and n = 1016 is base + 256 + 1.
        n -= 3 * 254;
        value = 0xC6120000u + static_cast<unsigned>(n / 254) * 256 + 1 + static_cast<unsigned>(n % 254);
    }
    // The four bytes, from high to low, make the dotted form.
    return std::to_string(value >> 24) + "." + std::to_string((value >> 16) & 255) + "." +
           std::to_string((value >> 8) & 255) + "." + std::to_string(value & 255);
}

// The n-th (0-based) address from `first` on, .0 and .255 skipped; false
// when it would leave 127.0.0.0/8.
bool loopbackPoolAddress(const std::string& first, std::size_t n, std::string& out) {
    // --ip-first's validator has already checked that the text is loopback IPv4 before this
    // conversion.
    std::uint32_t value = asio::ip::make_address_v4(first).to_uint();
    // A start on .0 moves to .1, and one on .255 moves to .1 of the next /24, so the start itself
    // is always a usable host.
    if ((value & 255) == 0) ++value;
    if ((value & 255) == 255) value += 2;
    std::uint64_t index = std::uint64_t(value >> 8) * 254 + (value & 255) - 1 + n;
    std::uint64_t address = (index / 254) << 8 | (index % 254 + 1);
    if ((address >> 24) != 127) return false;
    out = asio::ip::address_v4(static_cast<std::uint32_t>(address)).to_string();
    return true;
}

bool parseRate(const std::string& text, double& rate) {
    char* end = nullptr;
    rate = std::strtod(text.c_str(), &end);
    // The whole text must be a number: "0.5x" and "" fail, as do values outside 0 to 1.
    return !text.empty() && *end == '\0' && rate >= 0.0 && rate <= 1.0;
}

// The same whole-text rule applies to base-10 integers, which must lie within [low, high].
bool parseCount(const std::string& text, long low, long high, long& value) {
    char* end = nullptr;
    value = std::strtol(text.c_str(), &end, 10);
    return !text.empty() && *end == '\0' && value >= low && value <= high;
}

// "500" gives 500 to 500 and "200-800" gives 200 to 800. "800-200" fails because the upper part
// must be at least low, and "-5" fails on its empty lower part.
bool parseDelay(const std::string& text, long& low, long& high) {
    auto dash = text.find('-');
    if (dash == std::string::npos) {
        if (!parseCount(text, 0, 3600000, low)) return false;
        high = low;
        return true;
    }
    return parseCount(text.substr(0, dash), 0, 3600000, low) &&
           parseCount(text.substr(dash + 1), low, 3600000, high);
}

bool validIpv4(const std::string& text) {
    asio::error_code error;
    asio::ip::make_address_v4(text, error);
    return !error;
}

// One address that a machine can hand out, with its region already converted to GBK for the reply.
struct PoolEntry {
    std::string ip;
    std::string regionGbk;
};

// One per machine. main fills it from the global options, and any --override naming the machine
// then changes it.
struct MachineSetup {
    std::string name;
    asio::ip::address_v4 address;
    long delayLow = 1000, delayHigh = 1000;
    // The probability of each failure kind per request; whatever is left up to 1 is the chance of
    // an IP answer.
    double rates[kKinds] = {};
    std::vector<PoolEntry> pool;
    // A down machine opens no listener, so connections to its address are refused.
    bool down = false;
};

// Fields without a bound option (the delay range, the rates and the seed) are filled as a side
// effect of their validators.
struct Options {
    long machines = 0;
    std::string first = "127.0.1.1";
    long port = 19730;
    std::string prefix = "sim";
    long delayLow = 1000, delayHigh = 1000;
    long ips = 4;
    double rates[kKinds] = {};
    std::vector<std::string> overrides;
    std::string logPath;
    std::string checkRedis;
    std::string checkKey;
    std::string fleetOut;
    long proxyPort = 3128;
    std::string ipFirst;  // "": documentation addresses
    unsigned long seed = 0;
    // Tells --seed 0 apart from no seed at all; with no seed, one is drawn from
    // std::random_device.
    bool seeded = false;
};

const char kSynopsis[] =
    "usage: dialsim --machines N [--first 127.0.1.1] [--port 19730] [--prefix sim]\n"
    "               [--delay-ms A[-B]] [--ips K] [--ip-first 127.X.Y.Z] [--fail KIND=RATE,...]\n"
    "               [--override NAME:KEY=VALUE ...] [--log FILE] [--seed S]\n"
    "               [--check-redis HOST:PORT[/DB] --check-key KEY]\n"
    "               [--fleet-out FILE] [--proxy-port P]\n"
    "       dialsim --help\n";

// Each comma-separated item is KIND=RATE. A kind named twice keeps its last rate, and kinds not
// named keep theirs. An empty list or a trailing comma gives an item without '=' and fails. The
// sum may exceed 1 by 1e-9, so rates such as 0.1, 0.2 and 0.7 pass despite rounding.
bool parseFailures(const std::string& list, double (&rates)[kKinds]) {
    std::size_t at = 0;
    while (at <= list.size()) {
        auto comma = list.find(',', at);
        std::string item = list.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
        auto equals = item.find('=');
        if (equals == std::string::npos) return false;
        int kind = kindByName(item.substr(0, equals));
        if (kind < 0 || !parseRate(item.substr(equals + 1), rates[kind])) return false;
        if (comma == std::string::npos) break;
        at = comma + 1;
    }
    double sum = 0;
    for (double rate : rates) sum += rate;
    return sum <= 1.0 + 1e-9;
}

bool loopbackIpv4(const std::string& text) {
    asio::error_code error;
    auto address = asio::ip::make_address_v4(text, error);
    return !error && address.is_loopback();
}

// A validator from a test that also stores the parsed value.
CLI::Validator valueCheck(std::function<bool(const std::string&)> good, const std::string& expected) {
    // CLI11 treats an empty returned string as valid, so good() alone decides. The lambdas that
    // store into options run during parsing through this path.
    return CLI::Validator(
        [good, expected](std::string& value) { return good(value) ? std::string() : "expected " + expected; },
        "");
}

// Returns -1 to go on, else the exit status (0 after --help, 2 on a usage error).
int parseOptions(int argc, char** argv, Options& options) {
    CLI::App app("A simulated fleet of dialserver machines on loopback, for tests, benchmarks and the demo.\n"
                 "Machine i is PREFIXi on the i-th address from --first; every request is logged.",
                 "dialsim");
    // Widens the option column of --help to fit the long type names.
    app.get_formatter()->column_width(34);
    app.add_option("--machines", options.machines, "how many machines")
        ->type_name("N")->required()->check(CLI::Range(1L, 60000L).description(""));
    app.add_option("--first", options.first, "the first machine's address (.0 and .255 skipped)")
        ->type_name("IP")
        ->check(valueCheck(validIpv4, "an IPv4 address"))
        ->capture_default_str();
    app.add_option("--port", options.port, "the port every machine listens on")
        ->type_name("PORT")
        ->check(CLI::Range(1L, 65535L).description(""))
        ->capture_default_str();
    app.add_option("--prefix", options.prefix, "machine names are PREFIX1..PREFIXN")
        ->type_name("NAME")
        ->check(valueCheck([](const std::string& v) { return !v.empty(); }, "a name"))
        ->capture_default_str();
    // No variable is bound here; the validator's call to parseDelay writes options.delayLow and
    // options.delayHigh.
    app.add_option("--delay-ms", "each redial lasts A ms, or A..B drawn per request (default 1000)")
        ->type_name("A[-B]")
        ->check(valueCheck([&](const std::string& v) { return parseDelay(v, options.delayLow, options.delayHigh); },
                           "A or A-B in ms, 0..3600000"));
    app.add_option("--ips", options.ips, "IPs in each machine's pool (repeats come from a small pool)")
        ->type_name("K")
        ->check(CLI::Range(1L, 100000L).description(""))
        ->capture_default_str();
    app.add_option("--ip-first", options.ipFirst,
                   "hand out loopback addresses from here (where test proxies listen) instead of "
                   "documentation addresses; machine i's pool is the i-th K of them")
        ->type_name("IP")
        ->check(valueCheck(loopbackIpv4, "an address in 127.0.0.0/8"));
    // Likewise, parseFailures writes options.rates directly.
    app.add_option("--fail", "failure rates per request, KIND=RATE,... (sum <= 1); "
                             "KIND: timeout1 timeout2 garbage silence drop")
        ->type_name("KIND=RATE,...")
        ->check(valueCheck([&](const std::string& v) { return parseFailures(v, options.rates); },
                           "KIND=RATE,... with rates summing to at most 1"));
    // Takes one value per occurrence, so several overrides need --override repeated.
    app.add_option("--override", options.overrides,
                   "NAME:KEY=VALUE for one machine, repeatable; KEY: delay-ms ips KIND pool=IP+IP+... "
                   "region=TEXT down=1")
        ->type_name("NAME:KEY=VALUE")
        ->allow_extra_args(false);
    app.add_option("--log", options.logPath, "append one line per request here")
        ->type_name("FILE");
    app.add_option("--seed", "seed of the random draws (default: random)")
        ->type_name("S")
        ->check(valueCheck(
            [&](const std::string& v) {
                long seed = 0;
                if (!parseCount(v, 0, 2147483647L, seed)) return false;
                // The seed is stored only once it has parsed within range.
                options.seed = static_cast<unsigned long>(seed);
                options.seeded = true;
                return true;
            },
            "0..2147483647"));
    auto* redis = app.add_option("--check-redis", options.checkRedis,
                                 "log whether each machine was still published (HEXISTS KEY NAME) at each request")
        ->type_name("HOST:PORT[/DB]");
    auto* key = app.add_option("--check-key", options.checkKey, "the hash --check-redis looks in")
        ->type_name("KEY");
    // Each of the two options requires the other, so the checker always has both a server and a
    // hash.
    redis->needs(key);
    key->needs(redis);
    app.add_option("--fleet-out", options.fleetOut, "write the machines' [[host]] tables here")
        ->type_name("FILE");
    app.add_option("--proxy-port", options.proxyPort, "proxy_port in --fleet-out")
        ->type_name("P")
        ->check(CLI::Range(1L, 65535L).description(""))
        ->capture_default_str();
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& help) {
        // app.exit prints the help and gives 0.
        return app.exit(help);
    } catch (const CLI::ParseError& error) {
        // Any other parse error prints the message and the synopsis and ends with status 2.
        std::fprintf(stderr, "dialsim: %s\n%s", error.what(), kSynopsis);
        return 2;
    }
    return -1;
}

// Cycles through the 12 regions, so n = 13 gives the second one.
const char* regionOf(std::size_t n) { return kRegions[n % (sizeof kRegions / sizeof *kRegions)]; }

// The n-th address handed out: documentation addresses, or loopback ones
// from --ip-first on.
bool handedOut(const Options& options, std::size_t n, PoolEntry& entry) {
    // The documentation address is computed first and replaced by a loopback one when --ip-first
    // is set.
    std::string ip = poolAddress(n);
    if (!options.ipFirst.empty() && !loopbackPoolAddress(options.ipFirst, n, ip)) return false;
    // The region follows the ordinal, so both address schemes give the same region for the same n.
    entry = {ip, gbk(regionOf(n))};
    return true;
}

bool defaultPool(const Options& options, std::size_t machineIndex, std::vector<PoolEntry>& pool) {
    for (long j = 0; j < options.ips; ++j) {
        PoolEntry entry;
        if (!handedOut(options, machineIndex * static_cast<std::size_t>(options.ips) + static_cast<std::size_t>(j),
                       entry))
            return false;
        pool.push_back(entry);
    }
    return true;
}

// The text is NAME:KEY=VALUE, split at the first ':' and at the first '=' after it, as in
// "sim3:delay-ms=200-400". An unknown name or key, or a bad value, returns false. nextFree is
// shared by all overrides and starts after every default pool.
bool applyOverride(const Options& options, const std::string& text, std::vector<MachineSetup>& setups,
                   std::size_t& nextFree) {
    auto colon = text.find(':');
    auto equals = text.find('=', colon == std::string::npos ? 0 : colon);
    if (colon == std::string::npos || equals == std::string::npos) return false;
    std::string name = text.substr(0, colon);
    std::string key = text.substr(colon + 1, equals - colon - 1);
    std::string value = text.substr(equals + 1);
    MachineSetup* setup = nullptr;
    for (auto& candidate : setups)
        if (candidate.name == name) {
            setup = &candidate;
            break;
        }
    if (!setup) return false;
    if (key == "delay-ms") return parseDelay(value, setup->delayLow, setup->delayHigh);
    if (key == "ips") {
        long size = 0;
        if (!parseCount(value, 1, 100000, size)) return false;
        // Past every other pool, so that it meets no other machine's.
        setup->pool.clear();
        // Each ips override takes fresh ordinals from nextFree, so two such overrides never
        // overlap either.
        for (long j = 0; j < size; ++j, ++nextFree) {
            PoolEntry entry;
            if (!handedOut(options, nextFree, entry)) return false;
            setup->pool.push_back(entry);
        }
        return true;
    }
    // Changes only the entries present now. A later pool or ips override builds a new pool with
    // default regions, so region must come after them.
    if (key == "region") {
        // Any text, control characters too: a hostile machine's region.
        for (PoolEntry& entry : setup->pool) entry.regionGbk = gbk(value);
        return true;
    }
    if (key == "down") {
        long down = 0;
        if (!parseCount(value, 0, 1, down)) return false;
        setup->down = down == 1;
        return true;
    }
    // '+' separates addresses. Each must be valid IPv4 and gets a region by its position, so "a+b"
    // gets the first and second regions.
    if (key == "pool") {
        setup->pool.clear();
        std::size_t at = 0;
        while (true) {
            auto plus = value.find('+', at);
            std::string ip = value.substr(at, plus == std::string::npos ? std::string::npos : plus - at);
            if (!validIpv4(ip)) return false;
            setup->pool.push_back({ip, gbk(regionOf(setup->pool.size()))});
            if (plus == std::string::npos) break;
            at = plus + 1;
        }
        return true;
    }
    // Any other key must be a kind. Its rate adds to those copied from --fail, and the sum must
    // stay within 1.
    int kind = kindByName(key);
    if (kind < 0 || !parseRate(value, setup->rates[kind])) return false;
    double sum = 0;
    for (double rate : setup->rates) sum += rate;
    return sum <= 1.0 + 1e-9;
}

// -- the simulation -----------------------------------------------------------

struct Machine;

// Each completed read on the socket counts as one request, whatever its bytes; the buffer contents
// are never looked at.
struct Connection {
    explicit Connection(asio::io_context& io) : socket(io) {}
    tcp::socket socket;
    Machine* machine = nullptr;
    std::string peer;
    // closed() clears this exactly once, which makes closing happen only once and lets answer()
    // skip writing to a client that has gone.
    bool open = true;
    char buffer[512];
};

// kNone without --check-redis; kPending from arrival until the checker reports; kUnknown when
// Redis could not be asked.
enum class Check { kNone, kPending, kYes, kNo, kUnknown };

struct Request {
    Machine* machine = nullptr;
    std::shared_ptr<Connection> connection;
    double start = 0;
    // -1 until next() draws the outcome; -2 when the client left while the request was queued.
    int outcome = -1;  // a Kind, or kKinds for an IP
    // Index into the machine's pool, chosen when the request starts.
    std::size_t entry = 0;
    // Built when the redial starts, with the drawn delay as the elapsed milliseconds.
    std::string reply;
    Check check = Check::kNone;
    bool overlap = false;
    // Set once next() makes this the machine's running request.
    bool active = false;
    bool dialled = false;    // the dial delay is over
    bool answered = false;   // reply written, or dropped: only logging left
    bool finished = false;
};

// At most one request runs at a time (active); later ones wait in queue in arrival order. The
// single timer measures the running redial.
struct Machine {
    explicit Machine(asio::io_context& io) : acceptor(io), timer(io) {}
    MachineSetup setup;
    tcp::acceptor acceptor;
    asio::steady_timer timer;
    std::shared_ptr<Request> active;
    std::deque<std::shared_ptr<Request>> queue;
    unsigned long requests = 0;
    unsigned long overlaps = 0;
};

class Simulation;

// HEXISTS KEY NAME for each arriving request, on a thread of its own so that
// a slow or absent Redis never stalls the machines; requests hold their
// answer until the check is back.
class RedisChecker {
public:
    RedisChecker(Simulation& simulation, std::string target, std::string key);
    ~RedisChecker();
    void submit(std::shared_ptr<Request> request);

private:
    void run();
    bool connect();

    Simulation& simulation_;
    std::string host_;
    int port_ = 6379;
    int db_ = 0;
    std::string key_;
    redisContext* context_ = nullptr;
    // Connection attempts are at least 500 ms apart, so an absent Redis costs little per batch.
    std::chrono::steady_clock::time_point nextConnect_{};
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::shared_ptr<Request>> jobs_;
    bool stopping_ = false;
    std::thread thread_;
};

class Simulation {
public:
    // options_ is a reference, so the Options object must outlive the simulation, as main's local
    // does. The GBK texts are converted once, here.
    Simulation(const Options& options, std::vector<MachineSetup> setups)
        : options_(options), signals_(io_, SIGINT, SIGTERM), random_(options.seeded ? options.seed : std::random_device{}()) {
        separator_ = gbk("，");
        timeout1_ = gbk("查询超时1");
        timeout2_ = gbk("查询超时2");
        for (auto& setup : setups) {
            machines_.push_back(std::make_unique<Machine>(io_));
            machines_.back()->setup = std::move(setup);
        }
    }

    asio::io_context& io() { return io_; }

    // A log that cannot be opened, or any machine that cannot listen, fails the whole start.
    // Machines marked down get no acceptor.
    bool start() {
        if (!options_.logPath.empty()) {
            log_ = std::fopen(options_.logPath.c_str(), "a");
            if (!log_) {
                std::fprintf(stderr, "dialsim: cannot open %s: %s\n", options_.logPath.c_str(), std::strerror(errno));
                return false;
            }
        }
        for (auto& machine : machines_) {
            if (machine->setup.down) continue;
            tcp::endpoint endpoint(machine->setup.address, static_cast<unsigned short>(options_.port));
            asio::error_code error;
            machine->acceptor.open(endpoint.protocol(), error);
            // reuse_address lets the listener bind while earlier connections on the port linger in
            // TIME_WAIT.
            if (!error) machine->acceptor.set_option(tcp::acceptor::reuse_address(true), error);
            if (!error) machine->acceptor.bind(endpoint, error);
            // Each machine gets a backlog of 256 pending connections.
            if (!error) machine->acceptor.listen(256, error);
            if (error) {
                std::fprintf(stderr, "dialsim: %s cannot listen on %s:%ld: %s\n", machine->setup.name.c_str(),
                             machine->setup.address.to_string().c_str(), options_.port, error.message().c_str());
                return false;
            }
            // Starts the first accept; each one re-arms itself.
            accept(*machine);
        }
        if (!options_.checkRedis.empty())
            checker_ = std::make_unique<RedisChecker>(*this, options_.checkRedis, options_.checkKey);
        // SIGINT or SIGTERM runs stop() on the io thread.
        signals_.async_wait([this](const asio::error_code& error, int) {
            if (!error) stop();
        });
        return true;
    }

    // From the checker's thread.
    void checked(std::shared_ptr<Request> request, Check result) {
        // Posted so that Request fields are touched only on the io thread, never on the checker's
        // thread.
        asio::post(io_, [this, request, result] {
            request->check = result;
            if (request->finished) return;
            // If the dial is not over yet, the timer handler answers instead when it fires,
            // because it then sees the check is no longer pending.
            if (request->active && request->dialled && !request->answered) answer(request);
        });
    }

private:
    void accept(Machine& machine) {
        auto connection = std::make_shared<Connection>(io_);
        machine.acceptor.async_accept(connection->socket, [this, &machine, connection](const asio::error_code& error) {
            // operation_aborted comes from stop() closing the acceptor, and then no further accept
            // is started.
            if (error == asio::error::operation_aborted) return;
            if (!error) {
                connection->machine = &machine;
                asio::error_code ignored;
                auto remote = connection->socket.remote_endpoint(ignored);
                connection->peer = remote.address().to_string() + ":" + std::to_string(remote.port());
                // The shared_ptr captured in each pending read keeps the connection alive.
                read(connection);
            }
            // Out of descriptors and the like: go on accepting the next ones.
            accept(machine);
        });
    }

    void read(const std::shared_ptr<Connection>& connection) {
        connection->socket.async_read_some(
            asio::buffer(connection->buffer),
            [this, connection](const asio::error_code& error, std::size_t) {
                // End of stream or any error counts as the client closing.
                if (error) {
                    closed(connection);
                    return;
                }
                arrived(connection);
                // Reading goes on, so bytes that arrive while a request runs queue another one.
                read(connection);
            });
    }

    void arrived(const std::shared_ptr<Connection>& connection) {
        Machine& machine = *connection->machine;
        auto request = std::make_shared<Request>();
        request->machine = &machine;
        request->connection = connection;
        request->start = unixNow();
        ++machine.requests;
        // When anything is running or waiting, all of those requests and the newcomer are marked
        // as overlapping; only the newcomer adds to the machine's count.
        if (machine.active || !machine.queue.empty()) {
            request->overlap = true;
            ++machine.overlaps;
            if (machine.active) machine.active->overlap = true;
            for (auto& waiting : machine.queue) waiting->overlap = true;
        }
        if (checker_) {
            // Submitted before queuing. A request still kPending when its dial ends waits for
            // checked().
            request->check = Check::kPending;
            checker_->submit(request);
        }
        machine.queue.push_back(request);
        next(machine);
    }

    void closed(const std::shared_ptr<Connection>& connection) {
        // A second call, such as the failing read after a drop answer has closed the socket, does
        // nothing.
        if (!connection->open) return;
        connection->open = false;
        asio::error_code ignored;
        connection->socket.close(ignored);
        Machine& machine = *connection->machine;
        for (auto it = machine.queue.begin(); it != machine.queue.end();) {
            if ((*it)->connection == connection) {
                auto request = *it;
                // This client's queued requests are removed and logged as gone, without ever
                // starting.
                it = machine.queue.erase(it);
                request->outcome = -2;
                finish(request, true);
            } else {
                ++it;
            }
        }
        // An active request goes on: the machine keeps redialling. A silent
        // one ends now, since nobody waits for it any more.
        if (machine.active && machine.active->connection == connection && machine.active->outcome == kSilence &&
            machine.active->dialled)
            finish(machine.active, true);
    }

    // Starts the oldest queued request when none runs. The outcome walks the rates cumulatively:
    // with timeout1 = 0.1 and drop = 0.2, a draw of 0.05 gives timeout1, a draw of 0.25 gives drop
    // (0.15 < 0.2 after subtracting), and a draw of 0.5 gives an IP.
    void next(Machine& machine) {
        if (machine.active || machine.queue.empty()) return;
        auto request = machine.queue.front();
        machine.queue.pop_front();
        machine.active = request;
        request->active = true;
        const MachineSetup& setup = machine.setup;
        double draw = std::uniform_real_distribution<double>(0.0, 1.0)(random_);
        request->outcome = kKinds;
        for (int k = 0; k < kKinds; ++k) {
            if (draw < setup.rates[k]) {
                request->outcome = k;
                break;
            }
            draw -= setup.rates[k];
        }
        // The pool is never empty here: ips is at least 1, and a pool override has at least one
        // address.
        request->entry = std::uniform_int_distribution<std::size_t>(0, setup.pool.size() - 1)(random_);
        // The delay is drawn inclusive of both ends, A to B milliseconds.
        long delay = std::uniform_int_distribution<long>(setup.delayLow, setup.delayHigh)(random_);
        request->reply = reply(*request, delay);
        machine.timer.expires_after(std::chrono::milliseconds(delay));
        machine.timer.async_wait([this, request](const asio::error_code& error) {
            // A timer cancelled by stop(), or a request that has already ended, does nothing.
            if (error || request->finished) return;
            request->dialled = true;
            // While the Redis check is pending, the answer waits for checked().
            if (request->check != Check::kPending) answer(request);
        });
    }

    // Replies are "ms，IP，region，" or "ms，timeout text，" in GBK. The elapsed value is the drawn
    // delay, not a measured time.
    std::string reply(const Request& request, long elapsed) {
        std::string ms = std::to_string(elapsed);
        const PoolEntry& entry = request.machine->setup.pool[request.entry];
        switch (request.outcome) {
        case kTimeout1: return ms + separator_ + timeout1_ + separator_;
        case kTimeout2: return ms + separator_ + timeout2_ + separator_;
        case kGarbage: {
            // Nothing a reader may take for a reply: a web page, binary, a
            // fourth form, an IP with three parts or a part above 255.
            std::string forms[] = {
                "<html><body>502 Bad Gateway</body></html>\r\n",
                std::string("\xFF\xFE\x00\x01", 4),
                ms + separator_ + gbk("查询超时3") + separator_,
                ms + separator_ + "198.51.100" + separator_ + entry.regionGbk + separator_,
                ms + separator_ + "198.51.300.7" + separator_ + entry.regionGbk + separator_,
            };
            // Each garbage request picks one of the five forms with equal chance.
            return forms[std::uniform_int_distribution<int>(0, 4)(random_)];
        }
        case kSilence:
        // Neither kind sends any bytes; answer() decides what happens to the connection.
        case kDrop: return {};
        default: return ms + separator_ + entry.ip + separator_ + entry.regionGbk + separator_;
        }
    }

    // Runs once the dial is over and any check is back; only here does a request get its reply or
    // its close.
    void answer(const std::shared_ptr<Request>& request) {
        auto& connection = request->connection;
        switch (request->outcome) {
        case kSilence:
            // Ends when the client gives up and closes.
            if (!connection->open) finish(request, true);
            // A silent request whose client is still there stays active and blocks the queue until
            // closed() ends it.
            return;
        case kDrop: {
            // Stamped before the client can see it, so that no one observes
            // the end of a request before its logged end.
            double end = unixNow();
            request->answered = true;
            // Closing the client also removes its other queued requests as gone.
            closed(connection);
            finish(request, true, end);
            return;
        }
        default:
            double end = unixNow();
            request->answered = true;
            // A client that left during the dial gets no write, but the request still ends as
            // answered.
            if (connection->open) {
                // The bytes live in a shared string captured by the handler, so they stay valid
                // until the write completes; write errors are ignored.
                auto bytes = std::make_shared<std::string>(request->reply);
                asio::async_write(connection->socket, asio::buffer(*bytes),
                                  [bytes](const asio::error_code&, std::size_t) {});
            }
            finish(request, true, end);
        }
    }

    // Ends a request once, logs it and counts it; done is false only when called from stop().
    // Negative outcomes (-2 gone, -1 never started) are counted in gone_.
    void finish(const std::shared_ptr<Request>& request, bool done, double end = 0) {
        if (request->finished) return;
        request->finished = true;
        Machine& machine = *request->machine;
        logRequest(*request, done, end > 0 ? end : unixNow());
        if (request->outcome >= 0) ++outcomes_[request->outcome];
        else ++gone_;
        if (machine.active == request) {
            machine.active.reset();
            // After stop(), no further request is started.
            if (!stopping_) next(machine);
        }
    }

    void logRequest(const Request& request, bool done, double end) {
        if (!log_) return;
        // An outcome of -1 prints as "none": a queued request that stop() ended.
        const char* outcome = request.outcome == -2 ? "gone"
                              : request.outcome == kKinds ? "ip"
                              : request.outcome >= 0 ? kKindNames[request.outcome]
                                                      : "none";
        const char* published = "-";
        switch (request.check) {
        case Check::kYes: published = "yes"; break;
        case Check::kNo: published = "no"; break;
        case Check::kUnknown:
        // A request still waiting for Redis is logged as unknown.
        case Check::kPending: published = "unknown"; break;
        case Check::kNone: break;
        }
        // Only an IP answer names its address.
        std::string ip = request.outcome == kKinds ? request.machine->setup.pool[request.entry].ip : "-";
        std::fprintf(log_, "%s start=%.6f end=%.6f outcome=%s ip=%s published=%s overlap=%s client=%s finished=%s peer=%s\n",
                     request.machine->setup.name.c_str(), request.start, end, outcome, ip.c_str(), published,
                     request.overlap ? "yes" : "no", request.connection->open ? "open" : "gone", done ? "yes" : "no",
                     request.connection->peer.c_str());
        // Flushed after each line so that a test reading the log sees each request as soon as it
        // ends.
        std::fflush(log_);
    }

    // Closes the acceptors and cancels the timers, then logs every running and queued request with
    // finished=no. It then ends the checker, prints the summary and closes the log before
    // io_.stop() makes run() return in main.
    void stop() {
        stopping_ = true;
        for (auto& machine : machines_) {
            asio::error_code ignored;
            machine->acceptor.close(ignored);
            machine->timer.cancel();
            if (machine->active) finish(machine->active, false);
            while (!machine->queue.empty()) {
                auto request = machine->queue.front();
                machine->queue.pop_front();
                finish(request, false);
            }
        }
        // Destroying the checker joins its thread, so no check is under way after this line.
        checker_.reset();
        unsigned long requests = 0, overlaps = 0;
        for (auto& machine : machines_) {
            requests += machine->requests;
            overlaps += machine->overlaps;
        }
        std::printf("dialsim: summary: %lu requests (ip %lu", requests, outcomes_[kKinds]);
        for (int k = 0; k < kKinds; ++k) std::printf(", %s %lu", kKindNames[k], outcomes_[k]);
        std::printf(", gone %lu), overlaps %lu\n", gone_, overlaps);
        for (auto& machine : machines_)
            if (machine->overlaps)
                std::printf("dialsim: overlaps %s %lu of %lu requests\n", machine->setup.name.c_str(),
                            machine->overlaps, machine->requests);
        std::fflush(stdout);
        if (log_) std::fclose(log_);
        log_ = nullptr;
        io_.stop();
    }

    const Options& options_;
    asio::io_context io_;
    asio::signal_set signals_;
    std::mt19937_64 random_;
    std::vector<std::unique_ptr<Machine>> machines_;
    std::unique_ptr<RedisChecker> checker_;
    std::FILE* log_ = nullptr;
    std::string separator_, timeout1_, timeout2_;
    // Indexed by Kind; the last slot, kKinds, counts IP answers.
    unsigned long outcomes_[kKinds + 1] = {};
    unsigned long gone_ = 0;
    bool stopping_ = false;
};

RedisChecker::RedisChecker(Simulation& simulation, std::string target, std::string key)
    : simulation_(simulation), key_(std::move(key)) {
    auto slash = target.find('/');
    if (slash != std::string::npos) {
        db_ = std::atoi(target.c_str() + slash + 1);
        target.resize(slash);
    }
    auto colon = target.rfind(':');
    if (colon != std::string::npos) {
        port_ = std::atoi(target.c_str() + colon + 1);
        target.resize(colon);
    }
    host_ = target;
    thread_ = std::thread([this] { run(); });
}

// stopping_ is set under the lock so the waiting thread cannot miss it; jobs still queued get no
// answer.
RedisChecker::~RedisChecker() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_one();
    thread_.join();
    if (context_) redisFree(context_);
}

void RedisChecker::submit(std::shared_ptr<Request> request) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        jobs_.push_back(std::move(request));
    }
    wake_.notify_one();
}

// Returns at once when a context exists. Otherwise it tries at most once per 500 ms, with a 300 ms
// limit to connect and 1 s per command, and selects the database when it is not 0. Any failure
// leaves no context.
bool RedisChecker::connect() {
    if (context_) return true;
    auto now = std::chrono::steady_clock::now();
    if (now < nextConnect_) return false;
    nextConnect_ = now + std::chrono::milliseconds(500);
    timeval limit{0, 300000};
    context_ = redisConnectWithTimeout(host_.c_str(), port_, limit);
    if (!context_ || context_->err) {
        if (context_) redisFree(context_);
        context_ = nullptr;
        return false;
    }
    redisSetTimeout(context_, timeval{1, 0});
    if (db_ != 0) {
        auto* reply = static_cast<redisReply*>(redisCommand(context_, "SELECT %d", db_));
        bool good = reply && reply->type == REDIS_REPLY_STATUS;
        if (reply) freeReplyObject(reply);
        if (!good) {
            redisFree(context_);
            context_ = nullptr;
            return false;
        }
    }
    return true;
}

// Takes all waiting jobs under the lock and works on them unlocked, so submit() never waits on
// Redis.
void RedisChecker::run() {
    while (true) {
        std::deque<std::shared_ptr<Request>> batch;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
            // Stopping takes precedence over any pending jobs.
            if (stopping_) return;
            batch.swap(jobs_);
        }
        // One pipeline for everything that arrived meanwhile.
        std::vector<Check> results(batch.size(), Check::kUnknown);
        if (connect()) {
            // All commands are appended before any reply is read, so the batch costs one round
            // trip. %b takes a pointer and a length, which sends names as binary-safe arguments.
            for (auto& request : batch)
                redisAppendCommand(context_, "HEXISTS %b %b", key_.data(), key_.size(),
                                   request->machine->setup.name.data(), request->machine->setup.name.size());
            for (std::size_t i = 0; i < batch.size(); ++i) {
                void* raw = nullptr;
                // On a read error the context is dropped; requests whose replies were not read
                // stay unknown, and the next batch reconnects.
                if (redisGetReply(context_, &raw) != REDIS_OK) {
                    redisFree(context_);
                    context_ = nullptr;
                    break;
                }
                auto* reply = static_cast<redisReply*>(raw);
                // HEXISTS answers 1 or 0; any other reply type leaves kUnknown.
                if (reply->type == REDIS_REPLY_INTEGER) results[i] = reply->integer ? Check::kYes : Check::kNo;
                freeReplyObject(reply);
            }
        }
        // checked() posts each result to the io thread.
        for (std::size_t i = 0; i < batch.size(); ++i) simulation_.checked(batch[i], results[i]);
    }
}

// Writes one [[host]] table per machine with its name, its address, the shared port and
// proxy_port; returns false when the stream failed.
bool writeFleet(const std::string& path, const std::vector<MachineSetup>& setups, const Options& options) {
    std::ofstream out(path, std::ios::trunc);
    out << "# The machines of a dialsim run (simulated, loopback only).\n";
    for (const auto& setup : setups)
        out << "\n[[host]]\nname = \"" << setup.name << "\"\naddress = \"" << setup.address.to_string()
            << "\"\nport = " << options.port << "\nproxy_port = " << options.proxyPort << "\n";
    out.flush();
    return static_cast<bool>(out);
}

// Raises the soft descriptor limit to the hard one, since each machine's listener and each client
// connection take a descriptor.
void raiseDescriptorLimit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    int status = parseOptions(argc, argv, options);
    if (status >= 0) return status;
    std::vector<MachineSetup> setups;
    // The first machine's address, already validated by --first's check.
    std::uint32_t address = asio::ip::make_address_v4(options.first).to_uint();
    for (long i = 0; i < options.machines; ++i, ++address) {
        while ((address & 255) == 0 || (address & 255) == 255) ++address;
        MachineSetup setup;
        // Names count from 1: sim1, sim2 and so on with the default prefix.
        setup.name = options.prefix + std::to_string(i + 1);
        setup.address = asio::ip::address_v4(address);
        setup.delayLow = options.delayLow;
        setup.delayHigh = options.delayHigh;
        std::copy(std::begin(options.rates), std::end(options.rates), setup.rates);
        if (!defaultPool(options, static_cast<std::size_t>(i), setup.pool)) {
            std::fprintf(stderr, "dialsim: %ld machines of %ld IPs from %s leave 127.0.0.0/8\n%s", options.machines,
                         options.ips, options.ipFirst.c_str(), kSynopsis);
            return 2;
        }
        setups.push_back(std::move(setup));
    }
    // The first ordinal after all default pools, used by ips overrides.
    std::size_t nextFree = static_cast<std::size_t>(options.machines) * static_cast<std::size_t>(options.ips);
    // Overrides apply in command-line order, so a later one on the same machine and key wins.
    for (const auto& text : options.overrides)
        if (!applyOverride(options, text, setups, nextFree)) {
            std::fprintf(stderr, "dialsim: bad override %s\n%s", text.c_str(), kSynopsis);
            return 2;
        }
    // The first machine's first region serves as the test of whether GBK conversion works on this
    // system.
    if (setups.front().pool.front().regionGbk.empty()) {
        std::fprintf(stderr, "dialsim: no GBK conversion on this system\n");
        return 1;
    }
    if (!options.fleetOut.empty() && !writeFleet(options.fleetOut, setups, options)) {
        std::fprintf(stderr, "dialsim: cannot write %s\n", options.fleetOut.c_str());
        return 1;
    }
    // Writing to a client that has gone then fails with an error instead of ending the process.
    signal(SIGPIPE, SIG_IGN);
    raiseDescriptorLimit();

    std::string handed = options.ipFirst.empty()
                             ? "the IPs handed out are documentation addresses, never contacted"
                             : "the IPs handed out are loopback addresses from " + options.ipFirst +
                                   ", where the test's proxies listen";
    std::printf("dialsim: SIMULATION of %ld dialserver machines (%s1..%s%ld on %s..%s port %ld); "
                "no real dial-up, %s\n",
                options.machines, options.prefix.c_str(), options.prefix.c_str(), options.machines,
                setups.front().address.to_string().c_str(), setups.back().address.to_string().c_str(), options.port,
                handed.c_str());
    std::fflush(stdout);
    // setups move into the simulation; options stays in main for the simulation's reference.
    Simulation simulation(options, std::move(setups));
    if (!simulation.start()) return 1;
    std::printf("dialsim: ready\n");
    std::fflush(stdout);
    // Runs every machine on this one thread until stop() calls io_.stop().
    simulation.io().run();
    return 0;
}
