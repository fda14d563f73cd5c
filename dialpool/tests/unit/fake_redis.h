// A stand-in Redis server or sentinel on loopback for the tests of the
// connections on the loop: it reads the commands it is sent and answers
// each with what the test's function returns (nothing for ""), and can
// push bytes to every open connection.
#pragma once

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/write.hpp>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "fleet.h"

namespace fake {

using Command = std::vector<std::string>;

// RESP bulk string: "abc" encodes as "$3\r\nabc\r\n".
inline std::string bulk(const std::string& s) { return "$" + std::to_string(s.size()) + "\r\n" + s + "\r\n"; }
// The elements must already be encoded, so arrays can nest, as in roleMaster.
inline std::string array(const std::vector<std::string>& encoded) {
    std::string out = "*" + std::to_string(encoded.size()) + "\r\n";
    for (const std::string& e : encoded) out += e;
    return out;
}
inline std::string number(long long n) { return ":" + std::to_string(n) + "\r\n"; }
inline std::string error(const std::string& s) { return "-" + s + "\r\n"; }
inline const std::string ok = "+OK\r\n";
// RESP null array, one of the forms of a nil reply.
inline const std::string nil = "*-1\r\n";

// The [host, port] reply a sentinel gives to SENTINEL GET-MASTER-ADDR-BY-NAME, with the port as a
// bulk string.
inline std::string masterAddress(const dialpool::HostPort& at) {
    return array({bulk(at.host), bulk(std::to_string(at.port))});
}
// The ROLE reply of a primary: the role, a replication offset of 0 and an empty list of replicas.
inline std::string roleMaster() { return array({bulk("master"), number(0), array({})}); }
inline std::string roleReplicaOf(const dialpool::HostPort& at) {
    // The ROLE reply of a replica: "slave", its primary's host and port, the link state and an
    // offset. Unlike masterAddress, the port here is an integer.
    return array({bulk("slave"), bulk(at.host), number(at.port), bulk("connected"), number(0)});
}
// A pub/sub delivery in the form a subscribed client receives; it is meant to be sent with push.
inline std::string message(const std::string& channel, const std::string& text) {
    return array({bulk("message"), bulk(channel), bulk(text)});
}

class Server {
public:
    using Answer = std::function<std::string(const Command&)>;

    Server(asio::io_context& io, Answer answer)
        : io_(io), acceptor_(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
          answer_(std::move(answer)) {
        accept();
    }

    dialpool::HostPort address() const { return {"127.0.0.1", acceptor_.local_endpoint().port()}; }
    // The number of connections accepted so far, which lets tests see reconnects.
    int connections = 0;
    std::vector<Command> heard;

    // Counts commands whose first word equals `name` exactly; the comparison is case-sensitive.
    int count(const std::string& name) const {
        int n = 0;
        for (const Command& c : heard) n += !c.empty() && c[0] == name;
        return n;
    }

    // Writes synchronously to each peer still alive. Peers whose reads have ended have been freed,
    // so lock fails and they are skipped.
    void push(const std::string& bytes) {
        for (auto& weak : peers_)
            if (auto peer = weak.lock()) {
                asio::error_code ignored;
                asio::write(peer->socket, asio::buffer(bytes), ignored);
            }
    }

private:
    struct Peer {
        explicit Peer(asio::io_context& io) : socket(io) {}
        asio::ip::tcp::socket socket;
        char buffer[4096];
        std::string pending;
    };

    void accept() {
        auto peer = std::make_shared<Peer>(io_);
        acceptor_.async_accept(peer->socket, [this, peer](const asio::error_code& ec) {
            if (ec) return;
            ++connections;
            // Only a weak_ptr is kept, so the read handler alone owns the peer, and a closed
            // connection is freed.
            peers_.push_back(peer);
            read(peer);
            accept();
        });
    }

    void read(const std::shared_ptr<Peer>& peer) {
        peer->socket.async_read_some(asio::buffer(peer->buffer), [this, peer](const asio::error_code& ec, std::size_t n) {
            if (ec) return;
            peer->pending.append(peer->buffer, n);
            Command command;
            // One read may hold several pipelined commands, or part of one. Each whole command is
            // logged and answered in order, and any incomplete remainder stays in `pending` for
            // the next read.
            while (take(peer->pending, command)) {
                heard.push_back(command);
                const std::string reply = answer_(command);
                asio::error_code ignored;
                // An empty answer sends nothing, leaving the client waiting, as a test may want.
                if (!reply.empty()) asio::write(peer->socket, asio::buffer(reply), ignored);
            }
            read(peer);
        });
    }

    // One whole command (an array of bulk strings) off the front of `in`.
    static bool take(std::string& in, Command& out) {
        // `at` advances only locally. `in` is erased only once a whole command is parsed, so an
        // incomplete one is parsed again from the start after more bytes arrive.
        std::size_t at = 0;
        auto line = [&](std::string& text) {
            std::size_t end = in.find("\r\n", at);
            if (end == std::string::npos) return false;
            text = in.substr(at, end - at);
            at = end + 2;
            return true;
        };
        std::string head;
        // Only arrays of bulk strings, the form clients send commands in, are understood; anything
        // else is left in `in` unparsed.
        if (!line(head) || head.empty() || head[0] != '*') return false;
        const int n = std::stoi(head.substr(1));
        Command command;
        for (int i = 0; i < n; ++i) {
            std::string size;
            if (!line(size) || size.empty() || size[0] != '$') return false;
            const std::size_t len = std::stoul(size.substr(1));
            // The payload and its trailing CRLF must both have arrived. For example,
            // "*1\r\n$4\r\nPING\r\n" gives {"PING"} and removes all 14 bytes.
            if (in.size() < at + len + 2) return false;
            command.push_back(in.substr(at, len));
            at += len + 2;
        }
        in.erase(0, at);
        out = std::move(command);
        return true;
    }

    asio::io_context& io_;
    asio::ip::tcp::acceptor acceptor_;
    Answer answer_;
    std::vector<std::weak_ptr<Peer>> peers_;
};

// A port nothing listens on.
inline dialpool::HostPort closedPort(asio::io_context& io) {
    // The probe is closed when it goes out of scope, so connecting to the returned port afterwards
    // is refused.
    asio::ip::tcp::acceptor probe(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    return {"127.0.0.1", probe.local_endpoint().port()};
}

// Runs the loop until `done` says true or `seconds` pass.
inline bool runUntil(asio::io_context& io, const std::function<bool()>& done, double seconds) {
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                              std::chrono::duration<double>(seconds));
    // done is tested before each step, so a condition already true returns at once without running
    // the loop.
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        // Running at most one handler, waiting up to 20 ms, means the deadline is checked often
        // even when no work is ready.
        io.run_one_for(std::chrono::milliseconds(20));
    }
    return true;
}

}  // namespace fake
