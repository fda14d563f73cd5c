// One request to one machine: connect, send one byte, read until the bytes
// form one complete reply, at most `timeout` seconds in all, close. It
// knows nothing of hosts, Redis or the log; it hands back one value.
#pragma once

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "decisions.h"
#include "reply.h"

namespace dialpool {

struct ProbeResult {
    Outcome outcome = Outcome::silence;  // ip, timeout1, timeout2, garbage, silence, refused, dropped
    Reply reply;                         // the parsed reply (ip, timeout1/2)
    std::string detail;                  // bytes in hex for garbage, else what went wrong
    std::optional<std::int64_t> elapsedMs;  // the machine's own figure, when it sent one
    double seconds = 0;                  // from start() to the result
};

class Probe : public std::enable_shared_from_this<Probe> {
public:
    using Done = std::function<void(ProbeResult)>;

    Probe(asio::io_context& io, std::string address, std::uint16_t port, double timeout);

    // `done` runs once, on the loop, unless cancel() came first.
    void start(Done done);
    // Closes the connection; `done` is not called any more.
    void cancel();

private:
    void connectTo(const asio::ip::tcp::endpoint& endpoint);
    void connected();
    void readMore();
    bool late();  // true when the answer came too late or is no longer wanted
    void timedOut();
    void finish(Outcome outcome, std::string detail, std::optional<std::int64_t> elapsedMs = std::nullopt);
    void close();

    asio::ip::tcp::socket socket_;
    std::optional<asio::ip::tcp::resolver> resolver_;  // for a host name only
    asio::steady_timer deadline_;
    std::string address_;
    std::uint16_t port_;
    double timeout_;
    std::chrono::steady_clock::time_point startedAt_;
    std::chrono::steady_clock::time_point deadlineAt_;
    std::string received_;
    std::array<char, 512> chunk_{};
    Done done_;
    Reply reply_;
};

}  // namespace dialpool
