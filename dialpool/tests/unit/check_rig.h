// Real parts for the proxy-check tests, all on loopback: tinyproxy as a
// child process, an echo server (HTTP and HTTPS) that answers with the
// client's address, and stand-in proxies that misbehave.
#pragma once

#include <asio.hpp>
#include <asio/ssl.hpp>

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace checkrig {

using asio::ip::tcp;

// DIALPOOL_TEST_DATA is a macro that must be defined at compile time as the folder holding the
// test files, such as the TLS key and certificate.
inline std::string dataPath(const std::string& name) { return std::string(DIALPOOL_TEST_DATA) + "/" + name; }

// A port nothing listens on at `ip` right now.
inline std::uint16_t freePort(const std::string& ip) {
    asio::io_context io;
    // Binding port 0 lets the kernel pick an unused port; the probe closes when it goes out of
    // scope, leaving that port free for the caller.
    tcp::acceptor probe(io, tcp::endpoint(asio::ip::make_address_v4(ip), 0));
    return probe.local_endpoint().port();
}

inline bool accepts(const std::string& ip, std::uint16_t port) {
    asio::io_context io;
    tcp::socket socket(io);
    asio::error_code ec;
    socket.connect(tcp::endpoint(asio::ip::make_address_v4(ip), port), ec);
    // A successful connect means something is listening; any connect error, such as refusal,
    // counts as not listening.
    return !ec;
}

// Yields the file's whole text. If the file cannot be opened, the copy fails and the result is
// empty.
inline std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// tinyproxy listening on listen:port, its outgoing connections from bind.
class Tinyproxy {
public:
    // Only BasicAuth and ConnectPort lines depend on these options beyond the listen and bind
    // addresses; an empty connectPorts writes no ConnectPort line at all.
    struct Options {
        std::string listen;
        std::string bind;
        std::string user, password;          // BasicAuth when user is set
        std::vector<std::uint16_t> connectPorts;  // CONNECT allowed to these only
    };

    explicit Tinyproxy(const Options& options) : options_(options) {
        // mkdtemp rewrites the XXXXXX in place, so the template must be a writable array and not a
        // string literal.
        char folder[] = "/tmp/check-tinyproxy-XXXXXX";
        if (!mkdtemp(folder)) throw std::runtime_error("mkdtemp failed");
        dir_ = folder;
        // The port is chosen here, before the config is written, because tinyproxy reads its Port
        // from the file.
        port_ = freePort(options.listen);
        std::ofstream conf(dir_ + "/tinyproxy.conf");
        conf << "Port " << port_ << "\nListen " << options.listen << "\nBind " << options.bind
             << "\nTimeout 30\nMaxClients 50\nAllow 127.0.0.0/8\nLogLevel Info\nDisableViaHeader Yes\n";
        if (!options.user.empty()) conf << "BasicAuth " << options.user << " " << options.password << "\n";
        for (auto p : options.connectPorts) conf << "ConnectPort " << p << "\n";
        // Closing flushes the file before start forks, so the child reads a complete config.
        conf.close();
        start();
    }
    ~Tinyproxy() {
        // Stopping first ends tinyproxy's writes to its log. rmdir then succeeds only because both
        // files in the folder were removed just before.
        stop();
        std::remove((dir_ + "/tinyproxy.conf").c_str());
        std::remove((dir_ + "/tinyproxy.log").c_str());
        rmdir(dir_.c_str());
    }
    // Copies would share one child pid and one folder, so two destructors would kill and delete
    // the same things.
    Tinyproxy(const Tinyproxy&) = delete;
    Tinyproxy& operator=(const Tinyproxy&) = delete;

    std::uint16_t port() const { return port_; }
    const std::string& ip() const { return options_.listen; }

    void start() {
        pid_ = fork();
        if (pid_ < 0) throw std::runtime_error("fork failed");
        if (pid_ == 0) {
            // If the test process dies, the kernel sends SIGTERM to tinyproxy, so no stray proxy
            // is left listening.
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            std::string log = dir_ + "/tinyproxy.log";
            // The child's output is appended to the log, which start reads back if tinyproxy exits
            // early.
            std::freopen(log.c_str(), "a", stdout);
            std::freopen(log.c_str(), "a", stderr);
            std::string conf = dir_ + "/tinyproxy.conf";
            // With -d tinyproxy stays in the foreground, so pid_ is the proxy itself and waitpid
            // below can see it exit.
            execlp("tinyproxy", "tinyproxy", "-d", "-c", conf.c_str(), static_cast<char*>(nullptr));
            std::perror("tinyproxy (scripts/setup installs it)");
            // _exit skips the parent's atexit handlers and static destructors copied into the
            // child; 127 is the usual status for a command that could not be run.
            _exit(127);
        }
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        // Polls every 10 ms for up to 10 s until the port accepts connections.
        while (!accepts(options_.listen, port_)) {
            int status = 0;
            // WNOHANG checks whether the child has already exited without blocking. A child that
            // has ended is reaped here, and pid_ is reset so stop will not signal a reaped pid.
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                throw std::runtime_error("tinyproxy ended: " + readFile(dir_ + "/tinyproxy.log"));
            }
            if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("tinyproxy did not listen");
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    void stop() {
        // Returns at once when there is no child, so stop may be called twice, as the destructor
        // does after an explicit stop.
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        // Waiting reaps the child, so no zombie is left and the port is released before the next
        // start.
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    Options options_;
    std::string dir_;
    std::uint16_t port_ = 0;
    pid_t pid_ = -1;
};

// Answers every request with the client's address, on the caller's loop.
// Paths: /ip (200), /status/NNN, /eof (no length: ends at close),
// /chunked, /big (100 KB). Keeps every request head it read.
class EchoServer {
public:
    EchoServer(asio::io_context& io, const std::string& ip, std::shared_ptr<asio::ssl::context> tls = nullptr)
        : io_(io), acceptor_(io, tcp::endpoint(asio::ip::make_address_v4(ip), 0)), tls_(std::move(tls)) {
        accept();
    }
    std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
    // Each entry is one request head, without the blank line that ends it, in the order the heads
    // were completed.
    std::vector<std::string> heads;

    static std::shared_ptr<asio::ssl::context> serverTls() {
        auto context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
        context->use_certificate_chain_file(dataPath("check-server.pem"));
        context->use_private_key_file(dataPath("check-server.key"), asio::ssl::context::pem);
        return context;
    }

private:
    struct Connection {
        explicit Connection(asio::io_context& io) : socket(io) {}
        tcp::socket socket;
        // The TLS stream holds a reference to `socket`. It is declared after the socket, so it is
        // destroyed first and never points at a destroyed socket.
        std::unique_ptr<asio::ssl::stream<tcp::socket&>> tls;
        std::string in, out;
        // Receive buffer for each read; `in` accumulates the bytes until the head is complete.
        char chunk[4096];
    };
    using Ptr = std::shared_ptr<Connection>;

    void accept() {
        auto c = std::make_shared<Connection>(io_);
        // The shared_ptr captured by the handlers keeps the connection alive while any operation
        // is pending. An accept error, such as the acceptor closing, ends the accept loop.
        acceptor_.async_accept(c->socket, [this, c](const asio::error_code& ec) {
            if (ec) return;
            if (tls_) {
                c->tls = std::make_unique<asio::ssl::stream<tcp::socket&>>(c->socket, *tls_);
                c->tls->async_handshake(asio::ssl::stream_base::server, [this, c](const asio::error_code& e) {
                    // A failed handshake drops the connection without reading.
                    if (!e) read(c);
                });
            } else {
                read(c);
            }
            // Re-arming here lets the server take the next connection while this one is still
            // being handled.
            accept();
        });
    }

    void read(const Ptr& c) {
        auto done = [this, c](const asio::error_code& ec, std::size_t n) {
            if (ec) return;
            c->in.append(c->chunk, n);
            auto end = c->in.find("\r\n\r\n");
            // Keeps reading until the head's terminating blank line arrives. Only the head is
            // read, and one request is answered on each connection.
            if (end == std::string::npos) return read(c);
            heads.push_back(c->in.substr(0, end));
            answer(c);
        };
        if (c->tls) c->tls->async_read_some(asio::buffer(c->chunk), done);
        else c->socket.async_read_some(asio::buffer(c->chunk), done);
    }

    void answer(const Ptr& c) {
        // Takes the request target between the first two spaces, so "GET /ip HTTP/1.1" gives
        // "/ip".
        std::string path = c->in.substr(c->in.find(' ') + 1);
        path = path.substr(0, path.find(' '));
        std::string peer = c->socket.remote_endpoint().address().to_string();
        std::string body = peer + "\n";
        std::string status = "200 OK", extra;
        // "/status/404" answers with "404 Whatever"; the text after the code is arbitrary.
        if (path.rfind("/status/", 0) == 0) status = path.substr(8) + " Whatever";
        // /big keeps the peer's address on the first line, followed by 100000 bytes of 'x'.
        if (path == "/big") body += std::string(100000, 'x');
        if (path == "/eof") {
            c->out = "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + body;
        } else if (path == "/chunked") {
            char size[16];
            std::snprintf(size, sizeof size, "%zx", body.size());
            c->out = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n" + std::string(size) +
                     "\r\n" + body + "\r\n0\r\n\r\n";
        } else {
            c->out = "HTTP/1.1 " + status + "\r\nContent-Type: text/plain\r\nContent-Length: " +
                     std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
        }
        // `out` lives in the connection, so the buffer outlives async_write. After the write, with
        // or without an error, the socket is shut down and closed so the client sees the end of
        // the response.
        auto written = [c](const asio::error_code&, std::size_t) {
            asio::error_code ignored;
            c->socket.shutdown(tcp::socket::shutdown_both, ignored);
            c->socket.close(ignored);
        };
        if (c->tls) asio::async_write(*c->tls, asio::buffer(c->out), written);
        else asio::async_write(c->socket, asio::buffer(c->out), written);
    }

    asio::io_context& io_;
    tcp::acceptor acceptor_;
    std::shared_ptr<asio::ssl::context> tls_;
};

// A stand-in proxy: reads the request head, then writes `answer` and
// closes; with `silent` it holds the connection and says nothing.
class FakeProxy {
public:
    FakeProxy(asio::io_context& io, const std::string& ip, std::string answer, bool silent = false)
        : io_(io), acceptor_(io, tcp::endpoint(asio::ip::make_address_v4(ip), 0)), answer_(std::move(answer)),
          silent_(silent) {
        accept();
    }
    std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
    // The number of connections accepted in silent mode; they stay open because held_ keeps them
    // alive for the proxy's lifetime.
    std::size_t held() const { return held_.size(); }

private:
    struct Connection {
        explicit Connection(asio::io_context& io) : socket(io) {}
        tcp::socket socket;
        std::string in;
        char chunk[4096];
    };
    using Ptr = std::shared_ptr<Connection>;

    void accept() {
        auto c = std::make_shared<Connection>(io_);
        acceptor_.async_accept(c->socket, [this, c](const asio::error_code& ec) {
            if (ec) return;
            // Silent connections are never read or answered. Storing them keeps the shared_ptr,
            // and so the open socket, alive.
            if (silent_) held_.push_back(c);
            else read(c);
            accept();
        });
    }

    void read(const Ptr& c) {
        // Waits for a full request head, then sends the fixed answer_. The request itself is never
        // parsed.
        c->socket.async_read_some(asio::buffer(c->chunk), [this, c](const asio::error_code& ec, std::size_t n) {
            if (ec) return;
            c->in.append(c->chunk, n);
            if (c->in.find("\r\n\r\n") == std::string::npos) return read(c);
            // answer_ is a member, so the buffer stays valid for the write while the FakeProxy
            // exists.
            asio::async_write(c->socket, asio::buffer(answer_), [c](const asio::error_code&, std::size_t) {
                asio::error_code ignored;
                c->socket.shutdown(tcp::socket::shutdown_both, ignored);
                c->socket.close(ignored);
            });
        });
    }

    asio::io_context& io_;
    tcp::acceptor acceptor_;
    std::string answer_;
    bool silent_;
    std::vector<Ptr> held_;
};

}  // namespace checkrig
