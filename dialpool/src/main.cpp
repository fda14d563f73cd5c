// dialpool run --fleet FILE [--api ADDR] [--log-format text|json]
// dialpool check FILE
// dialpool node --listen ADDR [--region-db FILE] [--trust-forwarded CIDR,...]
// dialpool node --lookup IP [--region-db FILE]
#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>

#include <sys/resource.h>
#include <unistd.h>

#include <csignal>
#include <functional>
#include <cstdio>
#include <iostream>
#include <random>
#include <string>
#include <string_view>

#include "api.h"
#include "controller.h"
#include "fleet.h"
#include "log.h"
#include "node_host.h"

#ifdef DIALPOOL_HAVE_WEB
#include "dashboard_page.h"
#endif

namespace {

constexpr int kUsageExit = 2;

int usage(const std::string& why = "") {
    if (!why.empty()) std::cerr << "dialpool: " << why << "\n";
    std::cerr << "usage: dialpool run --fleet FILE [--api ADDR] [--log-format text|json]\n"
                 "       dialpool check FILE\n"
                 "       dialpool node [--listen ADDR] [--region-db FILE] [--trust-forwarded CIDR,...]\n"
                 "       dialpool node --lookup IP [--region-db FILE]\n";
    return kUsageExit;
}

int check(const std::string& path) {
    auto load = dialpool::loadFleet(path);
    for (const auto& e : load.errors) std::cerr << dialpool::formatFleetError(path, e) << "\n";
    if (!load.ok()) return 2;
    std::cout << path << ": " << load.fleet.hosts.size() << " hosts\n";
    return 0;
}

// Unique per process: host name, pid, and a random part against pid reuse.
std::string ownerId() {
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) != 0 || !name[0]) std::snprintf(name, sizeof name, "host");
    char random[9];
    std::snprintf(random, sizeof random, "%08x", static_cast<unsigned>(std::random_device{}()));
    return std::string(name) + "-" + std::to_string(getpid()) + "-" + random;
}

// One socket per redial under way: a big fleet needs more than the usual
// soft limit of 1024.
void raiseFileLimit() {
    rlimit limit{};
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

int run(int argc, char** argv) {
    std::string fleetPath, apiText, format = "text";
    for (int k = 2; k < argc; ++k) {
        std::string arg = argv[k];
        auto value = [&](std::string& out) {
            if (k + 1 >= argc) return false;
            out = argv[++k];
            return true;
        };
        bool ok = true;
        if (arg == "--fleet") ok = value(fleetPath);
        else if (arg == "--api") ok = value(apiText);
        else if (arg == "--log-format") ok = value(format);
        else return usage("unknown argument " + arg);
        if (!ok) return usage(arg + " needs a value");
    }
    if (fleetPath.empty()) return usage("run needs --fleet FILE");
    if (format != "text" && format != "json") return usage("--log-format is text or json");

    auto load = dialpool::loadFleet(fleetPath);
    for (const auto& e : load.errors) std::cerr << dialpool::formatFleetError(fleetPath, e) << "\n";
    if (!load.ok()) return 2;
    if (!apiText.empty() && !dialpool::parseHostPort(apiText, load.fleet.pool.api))
        return usage("bad --api address " + apiText + " (HOST:PORT)");

    std::signal(SIGPIPE, SIG_IGN);
    raiseFileLimit();
    dialpool::Logger log(format == "json" ? dialpool::LogFormat::json : dialpool::LogFormat::text);
    asio::io_context io;
    asio::signal_set signals(io, SIGINT, SIGTERM);
    asio::signal_set hangups(io, SIGHUP);
    const dialpool::HostPort apiAt = load.fleet.pool.api;
    dialpool::Controller controller(io, std::move(load.fleet), log, ownerId());
    dialpool::Api api(controller, log, page());
    std::string error;
    if (!api.start(apiAt, error)) {
        log.event("error", {{"error", error}}, "error: " + error);
        return 1;
    }
    signals.async_wait([&](const asio::error_code& ec, int signal) {
        if (ec) return;
        log.event("signal", {{"signal", signal == SIGINT ? "SIGINT" : "SIGTERM"}},
                  std::string("signal ") + (signal == SIGINT ? "SIGINT" : "SIGTERM") + ": stopping");
        hangups.cancel();
        controller.stop([&io] { io.stop(); });
    });
    std::function<void()> awaitHangup = [&] {
        hangups.async_wait([&](const asio::error_code& ec, int) {
            if (ec) return;
            auto again = dialpool::loadFleet(fleetPath);
            if (!again.ok()) {
                for (const auto& e : again.errors) {
                    const std::string where = dialpool::formatFleetError(fleetPath, e);
                    log.event("reload", {{"error", where}}, "reload refused: " + where);
                }
                log.event("reload", {{"refused", again.errors.size()}},
                          "reload refused: " + std::to_string(again.errors.size()) +
                              " errors, the fleet stays as it was");
            } else {
                if (!apiText.empty()) dialpool::parseHostPort(apiText, again.fleet.pool.api);
                log.event("signal", {{"signal", "SIGHUP"}}, "signal SIGHUP: fleet file read again");
                controller.reload(again.fleet);
            }
            awaitHangup();
        });
    };
    awaitHangup();
    controller.start();
    io.run();
    api.stop();
    log.event("exit", {}, "exit");
    return 0;
}

int node(int argc, char** argv) {
    dialpool::NodeOptions options;
    for (int k = 2; k < argc; ++k) {
        const std::string arg = argv[k];
        std::string* out = arg == "--listen"            ? &options.listen
                           : arg == "--region-db"       ? &options.regionDb
                           : arg == "--trust-forwarded" ? &options.trustForwarded
                           : arg == "--lookup"          ? &options.lookup
                                                        : nullptr;
        if (!out) return usage("unknown argument " + arg);
        if (k + 1 >= argc) return usage(arg + " needs a value");
        *out = argv[++k];
    }
    return options.lookup.empty() ? dialpool::runNode(options) : dialpool::lookupNode(options);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return usage();
    const std::string command = argv[1];
    if (command == "check") {
        if (argc != 3) return usage();
        return check(argv[2]);
    }
    if (command == "run") return run(argc, argv);
    if (command == "node") return node(argc, argv);
    return usage("unknown command " + command);
}
