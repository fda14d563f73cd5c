// dialpool run --fleet FILE [--api ADDR] [--log-format text|json] (or DIALPOOL_* variables)
// dialpool check FILE
// dialpool node [--listen ADDR] [--region-db FILE] [--trust-forwarded CIDR,...]
// dialpool node --lookup IP [--region-db FILE]
// dialpool --help | --version; COMMAND --help
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/signal_set.hpp>

#include <CLI/CLI.hpp>
#include <systemd/sd-daemon.h>

#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <functional>
#include <iostream>
#include <memory>
#include <random>
#include <string>
#include <string_view>

#include "api.h"
#include "controller.h"
#include "fleet.h"
#include "log.h"
#include "node_host.h"
#include "proxy_check.h"
#include "version.h"

#ifdef DIALPOOL_HAVE_WEB
#include "dashboard_page.h"
#endif

namespace {

// Exit status for a command line that does not parse or names no command.
constexpr int kUsageExit = 2;

// What the command line chose, set once parsing has succeeded.
using Command = std::function<int()>;

// The fleet file, and the TLS settings of its https checks (its ca_file
// read): an error in either refuses the file.
dialpool::FleetLoad readFleet(const std::string& path, std::shared_ptr<asio::ssl::context>& checkTls) {
    auto load = dialpool::loadFleet(path);
    // Cleared first, so a file that fails, or has no check, leaves no TLS context from an earlier
    // read.
    checkTls.reset();
    if (load.ok() && load.fleet.check) {
        dialpool::CheckTls tls = dialpool::makeCheckTls(*load.fleet.check);
        // A TLS error joins the file's errors, so callers print it with them.
        if (tls.error) load.errors.push_back(*tls.error);
        checkTls = tls.context;
    }
    return load;
}

int check(const std::string& path) {
    std::shared_ptr<asio::ssl::context> checkTls;
    auto load = readFleet(path, checkTls);
    for (const auto& e : load.errors) std::cerr << dialpool::formatFleetError(path, e) << "\n";
    if (!load.ok()) return 2;
    std::cout << path << ": " << load.fleet.hosts.size() << " hosts\n";
    return 0;
}

// Unique per process: host name, pid, and a random part against pid reuse.
std::string ownerId() {
    char name[256] = {};
    // The size minus one keeps a truncated name terminated; a failing or empty name becomes
    // "host".
    if (gethostname(name, sizeof name - 1) != 0 || !name[0]) std::snprintf(name, sizeof name, "host");
    char random[9];
    // Eight hex digits from random_device; nine bytes with the terminator.
    std::snprintf(random, sizeof random, "%08x", static_cast<unsigned>(std::random_device{}()));
    return std::string(name) + "-" + std::to_string(getpid()) + "-" + random;
}

// One socket per redial under way: a big fleet needs more than the usual
// soft limit of 1024.
void raiseFileLimit() {
    rlimit limit{};
    // Nothing to do when the soft limit already equals the hard one or the limits cannot be read;
    // a failing setrlimit is ignored.
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
}

std::string_view page() {
#ifdef DIALPOOL_HAVE_WEB
    return dialpool::dashboardPage();
#else
    return {};
#endif
}

// Tells systemd (Type=notify) how the service stands; nothing without
// NOTIFY_SOCKET.
void tellServiceManager(const char* state) { sd_notify(0, state); }

struct RunOptions {
    std::string fleetPath;
    std::string apiText;  // empty: [pool] api
    std::string format = "text";
};

int run(const RunOptions& options) {
    const std::string& fleetPath = options.fleetPath;
    std::shared_ptr<asio::ssl::context> checkTls;
    auto load = readFleet(fleetPath, checkTls);
    for (const auto& e : load.errors) std::cerr << dialpool::formatFleetError(fleetPath, e) << "\n";
    if (!load.ok()) return 2;
    // --api overrides [pool] api; its validator already accepted the text, so the result is not
    // checked here.
    if (!options.apiText.empty()) dialpool::parseHostPort(options.apiText, load.fleet.pool.api);

    // A write to a peer that has closed then fails with EPIPE instead of killing the process.
    std::signal(SIGPIPE, SIG_IGN);
    raiseFileLimit();
    dialpool::Logger log(options.format == "json" ? dialpool::LogFormat::json : dialpool::LogFormat::text,
                         dialpool::stdoutSink());
    asio::io_context io;
    asio::signal_set signals(io, SIGINT, SIGTERM);
    asio::signal_set hangups(io, SIGHUP);
    // Copied before the fleet is moved into the controller.
    const dialpool::HostPort apiAt = load.fleet.pool.api;
    dialpool::Controller controller(io, std::move(load.fleet), log, ownerId(), checkTls);
    dialpool::Api api(controller, log, page());
    std::string error;
    // The API listens before the controller starts; a bind failure ends the run with exit 1.
    if (!api.start(apiAt, error)) {
        log.event(dialpool::Level::error, "error", {{"error", error}}, "error: " + error);
        return 1;
    }
    // Nothing re-arms this wait, so a later SIGINT or SIGTERM starts no second stop.
    signals.async_wait([&](const asio::error_code& ec, int signal) {
        if (ec) return;
        tellServiceManager("STOPPING=1");
        log.event("signal", {{"signal", signal == SIGINT ? "SIGINT" : "SIGTERM"}},
                  std::string("signal ") + (signal == SIGINT ? "SIGINT" : "SIGTERM") + ": stopping");
        // Cancelling makes the pending SIGHUP wait finish with an error, so it does not re-arm and
        // no reload starts during the stop. controller.stop then stops io, which returns from
        // io.run.
        hangups.cancel();
        controller.stop([&io] { io.stop(); });
    });
    // A signal_set wait fires once, so the handler calls awaitHangup again at its end to catch the
    // next SIGHUP.
    std::function<void()> awaitHangup = [&] {
        hangups.async_wait([&](const asio::error_code& ec, int) {
            if (ec) return;
            tellServiceManager("RELOADING=1");
            std::shared_ptr<asio::ssl::context> againTls;
            auto again = readFleet(fleetPath, againTls);
            // A refused file leaves the controller on the fleet it has; either way the service
            // reports ready again.
            if (!again.ok()) {
                for (const auto& e : again.errors) {
                    const std::string where = dialpool::formatFleetError(fleetPath, e);
                    log.event(dialpool::Level::warning, "reload", {{"error", where}}, "reload refused: " + where);
                }
                log.event(dialpool::Level::warning, "reload", {{"refused", again.errors.size()}},
                          "reload refused: " + std::to_string(again.errors.size()) +
                              " errors, the fleet stays as it was");
            } else {
                // Applies the --api override to the reread fleet as well.
                if (!options.apiText.empty()) dialpool::parseHostPort(options.apiText, again.fleet.pool.api);
                log.event("signal", {{"signal", "SIGHUP"}}, "signal SIGHUP: fleet file read again");
                controller.reload(again.fleet, againTls);
            }
            tellServiceManager("READY=1");
            awaitHangup();
        });
    };
    awaitHangup();
    controller.start();
    // The API listens already; ready once the loop turns.
    asio::post(io, [] { tellServiceManager("READY=1"); });
    io.run();
    // Reached once io.stop ends the loop after SIGINT or SIGTERM.
    api.stop();
    log.event("exit", {}, "exit");
    return 0;
}

// Each command adds its subcommand; the one on the command line fills in
// `chosen` once everything parsed.
void addRun(CLI::App& app, Command& chosen) {
    // Shared so that the parse targets outlive addRun, held by the callback and by the Command it
    // stores.
    auto options = std::make_shared<RunOptions>();
    CLI::App* run = app.add_subcommand(
        "run", "Drive the fleet and serve the pool, in the foreground until SIGTERM or SIGINT (exit 0). "
               "SIGHUP reads the fleet file again; a file with errors is refused whole.");
    run->add_option("--fleet", options->fleetPath, "The fleet file (TOML)")
        ->type_name("FILE")
        ->envname("DIALPOOL_FLEET")
        ->required();
    run->add_option("--api", options->apiText, "HTTP API address HOST:PORT, instead of [pool] api")
        ->type_name("HOST:PORT")
        ->envname("DIALPOOL_API")
        ->check(CLI::Validator(
            [](std::string& text) {
                dialpool::HostPort at;
                // An empty string accepts the value; anything else is the message CLI11 shows.
                return dialpool::parseHostPort(text, at) ? std::string()
                                                         : "bad address " + text + " (HOST:PORT)";
            },
            ""));
    run->add_option("--log-format", options->format, "One line per event: a sentence (text) or a JSON object")
        ->type_name("FORMAT")
        ->envname("DIALPOOL_LOG_FORMAT")
        ->check(CLI::IsMember({"text", "json"}))
        ->capture_default_str();
    // The callback runs only when this subcommand was parsed, and it only stores the work; main
    // runs that work after parse returns.
    run->callback([&chosen, options] { chosen = [options] { return ::run(*options); }; });
}

void addCheck(CLI::App& app, Command& chosen) {
    auto path = std::make_shared<std::string>();
    CLI::App* check = app.add_subcommand(
        "check", "Check a fleet file: exit 0, or exit 2 with FILE:LINE: what is wrong for each error on stderr.");
    check->add_option("FILE", *path, "The fleet file (TOML)")->required();
    check->callback([&chosen, path] { chosen = [path] { return ::check(*path); }; });
}

void addNode(CLI::App& app, Command& chosen) {
    auto options = std::make_shared<dialpool::NodeOptions>();
    CLI::App* node = app.add_subcommand(
        "node", "Be node host 1 of the fleet: answer each machine's query for its new IP and region "
                "(GET /plug/Node/Node_Log.asp?jd=15), until SIGTERM or SIGINT (exit 0).");
    node->add_option("--listen", options->listen, "Address to listen on, IPV4:PORT or [IPV6]:PORT")
        ->type_name("ADDR")
        ->capture_default_str();
    node->add_option("--region-db", options->regionDb,
                     "The ip2region database (default " + dialpool::defaultRegionDb() + ")")
        ->type_name("FILE");
    node->add_option("--trust-forwarded", options->trustForwarded,
                     "Networks whose X-Forwarded-For is believed, e.g. 127.0.0.1/32,10.0.0.0/8")
        ->type_name("CIDR,...");
    node->add_option("--lookup", options->lookup, "Print the region of one address and exit")->type_name("IP");
    node->callback([&chosen, options] {
        chosen = [options] {
            // --lookup switches from serving to printing one address's region.
            return options->lookup.empty() ? dialpool::runNode(*options) : dialpool::lookupNode(*options);
        };
    });
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app("Keeps a pool of fresh proxy addresses from a fleet of dial-up machines running dialserver.",
                 "dialpool");
    app.set_version_flag("--version", std::string("dialpool ") + dialpool::versionText());
    app.require_subcommand(1);
    // Each failure message is prefixed with the program name and ends with a pointer to --help.
    app.failure_message([](const CLI::App* parsed, const CLI::Error& e) {
        std::string what = e.what();
        // A word that names no command reaches here as a missing one.
        if (parsed->get_subcommands().empty() && !parsed->remaining().empty()) {
            const std::string word = parsed->remaining().front();
            // A leading '-' marks the word as an option, anything else as a command.
            what = (word[0] == '-' ? "unknown option " : "unknown command ") + word;
        }
        return "dialpool: " + what + "\nRun with --help for more information.\n";
    });
    Command chosen;
    addRun(app, chosen);
    addCheck(app, chosen);
    addNode(app, chosen);
    app.footer("dialpool COMMAND --help shows the options of a command.");
    // With no arguments at all, the help goes to stderr with the usage exit status.
    if (argc < 2) {
        std::cerr << app.help();
        return kUsageExit;
    }
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // --help and --version end here with 0; every usage error with 2.
        return app.exit(e) == 0 ? 0 : kUsageExit;
    }
    // With require_subcommand(1), a successful parse has run exactly one subcommand callback,
    // which set `chosen`.
    return chosen();
}
