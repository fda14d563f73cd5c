// Controller for the dial server: asks for one redial and prints the reply.
//
//   dialctl [host] [--port 19730] [--timeout S] [--request TEXT]
//
// Exit status: 0 the lookup form (elapsed, IP, region), 2 a timeout form
// (查询超时1: both node hosts down; 查询超时2: no answer from the node log),
// 3 no connection, no reply, or a reply of no known form.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <CLI/CLI.hpp>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>

#include "text/codepage.h"
#include "text/text.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kComma = "\xA3\xAC";                           // ，
constexpr std::string_view kTimeoutPrefix = "\xB2\xE9\xD1\xAF\xB3\xAC\xCA\xB1";  // 查询超时
// Once the reply ends in "，", a pause this long means it is complete.
constexpr int kQuietGapMs = 500;

enum Exit { kLookup = 0, kUsage = 64, kTimeoutForm = 2, kNoReply = 3 };

struct Options {
    std::string host = "127.0.0.1";
    unsigned short port = 19730;
    double timeoutSeconds = 120;
    std::string request = "1";
};

// Fills `options` from the command line; returns the exit status when the
// program ends here (--help: 0, a usage error: kUsage).
std::optional<int> parseOptions(int argc, char** argv, Options& options) {
    CLI::App app("Asks one dialserver machine to redial and prints its reply: elapsed ms, IP and region.\n"
                 "It forces a real redial: for a machine that a running dialpool drives, use\n"
                 "dialpool's POST /redial/NAME instead, so that the pool knows.\n"
                 "Exit status: 0 an IP came back; 2 a timeout form (查询超时1: both node hosts down,\n"
                 "查询超时2: no answer from the node log); 3 no connection, no reply or no known form.",
                 "dialctl");
    app.add_option("host", options.host, "The machine's IPv4 address (its fixed management address)")
        ->capture_default_str();
    app.add_option("--port", options.port, "dialserver's TCP port")->capture_default_str()->check(CLI::Range(1, 65535));
    app.add_option("--timeout", options.timeoutSeconds, "Seconds to wait for the reply")
        ->capture_default_str()
        ->check(CLI::PositiveNumber);
    app.add_option("--request", options.request, "The bytes sent (any text asks for a redial)")
        ->capture_default_str()
        ->check([](const std::string& text) { return text.empty() ? std::string("must not be empty") : std::string(); });
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        return app.exit(e) == 0 ? 0 : kUsage;
    }
    return std::nullopt;
}

std::string toUtf8(std::string_view gbk) {
    return dial::fromUtf16(dial::toUtf16(gbk), dial::kCodePageUtf8);
}

int millisecondsLeft(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// Connected socket, or -1. The host must be an IPv4 literal: no name lookups.
int connectTo(const Options& options, Clock::time_point deadline) {
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(options.port);
    const std::string host = options.host == "localhost" ? "127.0.0.1" : options.host;
    if (inet_pton(AF_INET, host.c_str(), &peer.sin_addr) != 1) {
        std::cerr << "dialctl: the host must be an IPv4 address\n";
        return -1;
    }
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&peer), sizeof peer) != 0) {
        if (errno != EINPROGRESS) {
            ::close(fd);
            return -1;
        }
        pollfd waiting{fd, POLLOUT, 0};
        int error = 0;
        socklen_t length = sizeof error;
        if (poll(&waiting, 1, millisecondsLeft(deadline)) != 1 ||
            getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) {
            ::close(fd);
            return -1;
        }
    }
    return fd;
}

bool sendAll(int fd, const std::string& bytes, Clock::time_point deadline) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;
        pollfd waiting{fd, POLLOUT, 0};
        if (poll(&waiting, 1, millisecondsLeft(deadline)) != 1) return false;
    }
    return true;
}

struct Reply {
    std::string elapsed;
    std::string ip;      // empty in a timeout form
    std::string region;
    std::string timeoutText;  // 查询超时1 or 查询超时2, else empty
};

// "elapsed，查询超时N，" or "elapsed，IP，region，". The region is what lies
// between the second comma and the final one: its last character may be cut
// in half, so no comma is searched for inside it.
std::optional<Reply> parseReply(std::string_view text) {
    if (text.size() < kComma.size() || text.substr(text.size() - kComma.size()) != kComma)
        return std::nullopt;
    const long first = dial::findText(text, kComma);
    Reply reply;
    reply.elapsed = std::string(text.substr(0, first - 1));
    std::string_view rest = text.substr(first - 1 + kComma.size());
    if (rest.substr(0, kTimeoutPrefix.size()) == kTimeoutPrefix) {
        const std::string_view word = rest.substr(0, rest.size() - kComma.size());
        if (word.size() != kTimeoutPrefix.size() + 1 || (word.back() != '1' && word.back() != '2'))
            return std::nullopt;
        reply.timeoutText = std::string(word);
        return reply;
    }
    const long second = dial::findText(rest, kComma);
    if (second < 1) return std::nullopt;
    const std::size_t regionStart = static_cast<std::size_t>(second - 1) + kComma.size();
    if (regionStart >= rest.size() - kComma.size()) return std::nullopt;
    reply.ip = std::string(rest.substr(0, second - 1));
    reply.region = std::string(rest.substr(regionStart, rest.size() - kComma.size() - regionStart));
    return reply;
}

// Reads until the reply is complete, the server goes quiet after a "，",
// the connection closes, or the deadline passes.
std::string readReply(int fd, Clock::time_point deadline) {
    std::string reply;
    char buffer[4096];
    for (;;) {
        if (parseReply(reply)) return reply;
        const bool endsInComma = reply.size() >= kComma.size() &&
                                 reply.compare(reply.size() - kComma.size(), kComma.size(), kComma) == 0;
        int wait = millisecondsLeft(deadline);
        if (endsInComma && wait > kQuietGapMs) wait = kQuietGapMs;
        pollfd waiting{fd, POLLIN, 0};
        if (poll(&waiting, 1, wait) != 1) return reply;
        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) return reply;
        reply.append(buffer, static_cast<std::size_t>(n));
    }
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    if (auto ended = parseOptions(argc, argv, options)) return *ended;
    signal(SIGPIPE, SIG_IGN);
    const auto started = Clock::now();
    const auto deadline =
        started + std::chrono::milliseconds(static_cast<long long>(options.timeoutSeconds * 1000));

    int fd = connectTo(options, deadline);
    if (fd < 0) {
        std::cerr << "dialctl: no connection to " << options.host << ":" << options.port << "\n";
        return kNoReply;
    }
    std::cout << "dialctl: asked " << options.host << ":" << options.port
              << " to redial; waiting for the reply..." << std::endl;
    std::string reply;
    if (sendAll(fd, options.request, deadline)) reply = readReply(fd, deadline);
    ::close(fd);
    const double waited =
        std::chrono::duration<double>(Clock::now() - started).count();

    if (reply.empty()) {
        std::cerr << "dialctl: no reply within " << options.timeoutSeconds << " s\n";
        return kNoReply;
    }
    std::cout << "reply:   " << toUtf8(reply) << "  (" << reply.size() << " bytes GBK, after "
              << waited << " s)\n";
    const auto parsed = parseReply(reply);
    if (!parsed) {
        std::cerr << "dialctl: the reply has no known form\n";
        return kNoReply;
    }
    std::cout << "elapsed: " << toUtf8(parsed->elapsed) << " ms\n";
    if (!parsed->timeoutText.empty()) {
        const bool bothDown = parsed->timeoutText.back() == '1';
        std::cout << "result:  " << toUtf8(parsed->timeoutText)
                  << (bothDown ? " (both node hosts down)" : " (no answer from the node log)")
                  << std::endl;
        return kTimeoutForm;
    }
    std::cout << "IP:      " << toUtf8(parsed->ip) << "\n"
              << "region:  " << toUtf8(parsed->region) << std::endl;
    return kLookup;
}
