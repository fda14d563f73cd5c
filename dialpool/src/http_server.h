// The HTTP/1.1 server under the API: event-driven (Boost.Beast on a
// boost::asio io_context of its own), so that an idle, silent or trickling
// connection costs a socket and a timer, never a thread.
//
// - A request head must arrive whole within `headTimeout` of its first byte
//   (of the accept, on a new connection); a kept-alive connection may wait
//   `idleTimeout` for its next request. A body gets `bodyTimeout`, an answer
//   `writeTimeout`.
// - Heads above `maxHeaderBytes` get 431, bodies above `maxBodyBytes` 413, a
//   bad Content-Length or Transfer-Encoding 400, each at once and with the
//   connection closed.
// - At most `maxConnections` at once: a new one closes the connection that
//   has waited longest for a request; when every one is busy with a
//   request, the new one is closed.
// - The listening socket is bound without SO_REUSEPORT: a second program on
//   the same address fails to start instead of sharing the port.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "fleet.h"
#include "log.h"

namespace dialpool {

struct HttpRequest {
    std::string method;  // as sent: GET, HEAD, POST, ...
    std::string target;
    std::string authorization;  // the header, "" when none
    std::string body;
};

struct HttpResponse {
    int status = 200;
    std::string contentType;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;  // more fields
};

struct HttpLimits {
    std::chrono::milliseconds headTimeout{10000};
    std::chrono::milliseconds idleTimeout{30000};
    std::chrono::milliseconds bodyTimeout{10000};
    std::chrono::milliseconds writeTimeout{10000};
    std::size_t maxConnections = 4096;
    std::uint32_t maxHeaderBytes = 16 * 1024;
    std::uint64_t maxBodyBytes = 64 * 1024;
    unsigned threads = 2;
};

class HttpServer {
public:
    // Answers the request once, from any thread.
    using Respond = std::function<void(HttpResponse)>;
    // Runs on a server thread: answer at once, or hand the request to
    // another thread and answer from there; never block.
    using Handler = std::function<void(HttpRequest&, const Respond&)>;
    // The body of the server's own error answers (400, 413, 431, 503).
    using ErrorPage = std::function<HttpResponse(int status, const std::string& message)>;

    HttpServer(Handler handler, ErrorPage errorPage, HttpLimits limits, Logger& log);
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Binds and listens (backlog SOMAXCONN), then serves on its threads.
    // false: `error` says why ("cannot listen on HOST:PORT: Address already
    // in use").
    bool start(const HostPort& at, std::string& error);
    // Stops serving; open connections are closed when the server goes.
    void stop();

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace dialpool
