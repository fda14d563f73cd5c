/*
 * An HTTP/1.1 server on Boost.Beast: it parses each request, hands it to a handler with a respond
 * callback, and writes the answer back, keeping the connection alive when the request allows. Impl
 * owns one io_context per thread, the acceptor on the first, and a mutex-guarded registry that
 * counts open connections and lists those waiting for a request, oldest first. Each accepted
 * socket is placed round-robin on a context and wrapped in a Session, which cycles through
 * readHead, headRead, readBody, handle, write and awaitNext until it closes or lingers. At the
 * connection cap the longest-waiting session is evicted to make room; stop only acts after a
 * successful start.
 */
#include "http_server.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <ctime>
#include <exception>
#include <list>
#include <mutex>
#include <optional>
#include <thread>

namespace dialpool {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

namespace {

// After an answer that ends the connection, what the client still sends is
// read and dropped for this long, so that closing does not reset the
// connection before the client has read the answer.
constexpr auto kLinger = std::chrono::seconds(2);
constexpr auto kAcceptPause = std::chrono::milliseconds(100);
// The shortest gap between two warnings of one kind, for the cap and for accept errors.
constexpr auto kLogEvery = std::chrono::seconds(60);

// The Date field, made again once a second on each thread.
const std::string& httpDate() {
    // -1 makes the first call on each thread format; being per thread, the cache needs no lock.
    thread_local std::time_t made = -1;
    thread_local std::string text;
    const std::time_t now = std::time(nullptr);
    if (now != made) {
        made = now;
        static const char* const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
        static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
        std::tm tm{};
        gmtime_r(&now, &tm);
        char buf[40];
        // tm_wday and tm_mon index the tables from 0; tm_year counts from 1900.
        std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[tm.tm_wday], tm.tm_mday,
                      months[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
        text = buf;
    }
    return text;
}

std::string where(const HostPort& at) { return at.host + ":" + std::to_string(at.port); }

}  // namespace

class Session;

struct HttpServer::Impl {
    Impl(Handler handler, ErrorPage errorPage, HttpLimits limits, Logger& log)
        : handler(std::move(handler)), errorPage(std::move(errorPage)), limits(limits), log(log) {
        // Even with threads set to 0 one context is made, so contexts.front() is always there; the
        // hint 1 matches one thread per context.
        for (unsigned k = 0; k < std::max(1u, limits.threads); ++k)
            contexts.push_back(std::make_unique<net::io_context>(1));
        acceptor.emplace(*contexts.front());
        acceptPause.emplace(*contexts.front());
    }

    // Every connection is counted from its accept until it is closed; those
    // waiting for a request are also in `idle`, the longest waiting first.
    bool markIdle(Session& s);
    bool markBusy(Session& s);
    void leave(Session& s);

    // accept rearms itself after each connection; acceptFailed pauses before retrying; noteCap
    // counts evictions and refusals and rate-limits their warning.
    void accept();
    void accepted(tcp::socket socket);
    void acceptFailed(const beast::error_code& ec);
    void noteCap(bool closedIdle);

    Handler handler;
    ErrorPage errorPage;
    HttpLimits limits;
    Logger& log;
    HostPort at;

    std::mutex mutex;
    std::size_t open = 0;
    std::list<Session*> idle;
    std::uint64_t closedIdle = 0, refused = 0;  // since the last log line
    // Each time point means something only once its Logged flag is set.
    std::chrono::steady_clock::time_point lastCapLog{};
    bool capLogged = false;
    std::chrono::steady_clock::time_point lastAcceptLog{};
    bool acceptLogged = false;

    // One context a thread, run by that thread alone: a connection lives on
    // one of them, so its handlers need no strand and wake no other thread.
    // Declared after the registry: connections still queued in a context
    // leave the registry as the context goes.
    std::vector<std::unique_ptr<net::io_context>> contexts;
    // Keeps each context's run() from returning when it has no handlers; stop clears them.
    std::vector<net::executor_work_guard<net::io_context::executor_type>> work;
    std::optional<tcp::acceptor> acceptor;  // on the first context
    std::optional<net::steady_timer> acceptPause;
    // Used only on the first context's thread, so it needs no lock; taken modulo the context
    // count, e.g. with 3 contexts connections go to 0, 1, 2, 0.
    std::size_t nextContext = 0;  // the acceptor's, for the next connection
    std::vector<std::thread> threads;
};

// One connection; everything it does runs on its context's one thread.
class Session : public std::enable_shared_from_this<Session> {
public:
    Session(tcp::socket socket, HttpServer::Impl& server) : stream_(std::move(socket)), server_(server) {}
    // leave acts on each part once, so it does nothing after close; it covers sessions dropped
    // without close, such as those still queued in a context that goes.
    ~Session() { server_.leave(*this); }

    void start() {
        // Moves the first read from the acceptor's thread onto the session's own context.
        net::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->readHead(); });
    }
    void closeFromOutside() {
        // Posted because eviction runs on the acceptor's thread while this session belongs to
        // another context; the posted copy of self keeps it alive until close runs.
        net::post(stream_.get_executor(), [self = shared_from_this()] { self->close(); });
    }

private:
    friend struct HttpServer::Impl;

    // Waits for the next request on a kept-alive connection.
    void awaitNext() {
        // An evicted session closes; otherwise it joins the idle list and can be evicted at the
        // cap.
        if (!server_.markIdle(*this)) return close();
        if (buffer_.size() > 0) return readHead();  // pipelined
        // The wait for the first bytes runs under idleTimeout; once they come, readHead switches
        // to headTimeout.
        stream_.expires_after(server_.limits.idleTimeout);
        stream_.async_read_some(buffer_.prepare(2048), [self = shared_from_this()](beast::error_code ec, std::size_t n) {
            if (ec) return self->close();
            self->buffer_.commit(n);
            self->readHead();
        });
    }

    void readHead() {
        // A fresh parser per request, since a Beast parser takes one message.
        parser_.emplace();
        parser_->header_limit(server_.limits.maxHeaderBytes);
        parser_->body_limit(server_.limits.maxBodyBytes);
        stream_.expires_after(server_.limits.headTimeout);
        http::async_read_header(stream_, buffer_, *parser_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
            self->headRead(ec);
        });
    }

    void headRead(beast::error_code ec) {
        if (ec) return readFailed(ec);
        // The head is in: leaving the idle list makes the session unevictable while served; one
        // already evicted closes.
        if (!server_.markBusy(*this)) return close();
        const auto& req = parser_->get();
        version_ = req.version();
        // Without chunked coding a request body has no known end.
        if (req.count(http::field::transfer_encoding) && !parser_->chunked())
            return refuse(400, "bad Transfer-Encoding: only chunked is taken");
        // A request with no body left to read goes straight to the handler.
        if (parser_->is_done()) return handle();
        auto expect = req.find(http::field::expect);
        // 100 Continue goes out only when asked and a body is still due; a failed write closes the
        // connection.
        if (expect != req.end() && beast::iequals(expect->value(), "100-continue")) {
            interim_.emplace(http::status::continue_, version_);
            stream_.expires_after(server_.limits.writeTimeout);
            return http::async_write(stream_, *interim_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
                if (ec) return self->close();
                self->readBody();
            });
        }
        readBody();
    }

    void readBody() {
        stream_.expires_after(server_.limits.bodyTimeout);
        http::async_read(stream_, buffer_, *parser_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
            if (ec) return self->readFailed(ec);
            self->handle();
        });
    }

    // A client that went away or stalled is closed without a word; a
    // malformed request is told why.
    void readFailed(beast::error_code ec) {
        if (ec == http::error::header_limit) return refuse(431, "the request head is too large");
        if (ec == http::error::body_limit)
            return refuse(413, "the body is too large (at most " + std::to_string(server_.limits.maxBodyBytes) +
                                   " bytes)");
        if (ec == http::error::bad_content_length) return refuse(400, "bad Content-Length");
        if (ec == http::error::bad_transfer_encoding) return refuse(400, "bad Transfer-Encoding");
        // Any other error from Beast's HTTP category counts as malformed, except end_of_stream and
        // partial_message, where the client stopped sending; socket errors and timeouts just
        // close.
        const bool parseError = ec.category() == http::make_error_code(http::error::bad_method).category() &&
                                ec != http::error::end_of_stream && ec != http::error::partial_message;
        if (parseError) return refuse(400, "bad request: " + ec.message());
        close();
    }

    void refuse(int status, const std::string& message) {
        // A failed head read can come while the session is still listed idle, so markBusy unlists
        // it; keepAlive_ false makes write linger and close after the page.
        if (!server_.markBusy(*this)) return close();
        keepAlive_ = false;
        head_ = false;
        write(server_.errorPage(status, message));
    }

    void handle() {
        auto& req = parser_->get();
        // Beast's rule: HTTP/1.1 stays open unless "Connection: close", 1.0 only with keep-alive.
        keepAlive_ = req.keep_alive();
        head_ = req.method() == http::verb::head;
        HttpRequest request;
        request.method = std::string(req.method_string());
        request.target = std::string(req.target());
        auto auth = req.find(http::field::authorization);
        if (auth != req.end()) request.authorization = std::string(auth->value());
        // The body is moved out and the parser dropped before the handler runs.
        request.body = std::move(req.body());
        parser_.reset();
        // May be called from any thread: dispatch brings the write onto the session's context, and
        // the copy of self keeps the session alive until then. Nothing else happens on the
        // connection until it is called.
        HttpServer::Respond respond = [self = shared_from_this()](HttpResponse response) {
            net::dispatch(self->stream_.get_executor(), [self, response = std::move(response)]() mutable {
                self->write(std::move(response));
            });
        };
        server_.handler(request, respond);
    }

    void write(HttpResponse answer) {
        // A member, not a local, because it must outlive async_write; reset so nothing carries
        // over from the previous answer.
        response_ = {};
        response_.version(version_);
        response_.result(static_cast<unsigned>(answer.status));
        response_.set(http::field::date, httpDate());
        if (!answer.contentType.empty()) response_.set(http::field::content_type, answer.contentType);
        for (auto& [name, value] : answer.headers) response_.set(name, value);
        response_.keep_alive(keepAlive_);
        response_.body() = std::move(answer.body);
        // Sets Content-Length from the body, before the HEAD case below empties it.
        response_.prepare_payload();
        if (head_) response_.body().clear();  // Content-Length stays what GET would send
        stream_.expires_after(server_.limits.writeTimeout);
        http::async_write(stream_, response_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
            if (ec) return self->close();
            // An answer that ends the connection goes to linger rather than straight to close.
            if (!self->keepAlive_) return self->linger();
            self->awaitNext();
        });
    }

    void linger() {
        beast::error_code ignored;
        // Half-close: the client reads the answer to its end while its further bytes are still
        // taken in.
        stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
        stream_.expires_after(kLinger);
        drain();
    }

    void drain() {
        // Each round's bytes are thrown away; the loop ends on the client's end of stream, an
        // error, or the kLinger deadline set once in linger.
        buffer_.clear();
        stream_.async_read_some(buffer_.prepare(4096), [self = shared_from_this()](beast::error_code ec, std::size_t) {
            if (ec) return self->close();
            self->drain();
        });
    }

    void close() {
        // Timeouts, eviction and errors can all reach close; the flag makes it run once.
        if (closed_) return;
        closed_ = true;
        beast::error_code ignored;
        stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
        stream_.close();
        // Frees the slot at once, without waiting for the last handler to drop the session.
        server_.leave(*this);
    }

    beast::tcp_stream stream_;
    HttpServer::Impl& server_;
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::string_body>> parser_;
    std::optional<http::response<http::empty_body>> interim_;
    http::response<http::string_body> response_;
    // 11 is HTTP/1.1; it keeps the version of the last head read, so a refusal before any head is
    // parsed answers as 1.1.
    unsigned version_ = 11;
    bool keepAlive_ = false;
    bool head_ = false;
    bool closed_ = false;

    // The registry's, under its mutex.
    std::list<Session*>::iterator idleAt_;
    bool idle_ = false;
    bool counted_ = false;
    // Set when accepted evicts this session; markIdle and markBusy then return false, so it closes
    // at its next step.
    bool evicted_ = false;
};

// Appending keeps the list oldest first; a session already listed keeps its place.
bool HttpServer::Impl::markIdle(Session& s) {
    std::lock_guard<std::mutex> lock(mutex);
    if (s.evicted_) return false;
    if (!s.idle_) {
        s.idleAt_ = idle.insert(idle.end(), &s);
        s.idle_ = true;
    }
    return true;
}

bool HttpServer::Impl::markBusy(Session& s) {
    std::lock_guard<std::mutex> lock(mutex);
    if (s.evicted_) return false;
    if (s.idle_) {
        idle.erase(s.idleAt_);
        s.idle_ = false;
    }
    return true;
}

// idle_ and counted_ make each part act once, so close and the destructor may both call it.
void HttpServer::Impl::leave(Session& s) {
    std::lock_guard<std::mutex> lock(mutex);
    if (s.idle_) {
        idle.erase(s.idleAt_);
        s.idle_ = false;
    }
    if (s.counted_) {
        --open;
        s.counted_ = false;
    }
}

void HttpServer::Impl::accept() {
    const net::any_io_executor next = contexts[nextContext++ % contexts.size()]->get_executor();
    acceptor->async_accept(next, [this](beast::error_code ec, tcp::socket socket) {
        // A closed acceptor means stop ran; the loop ends without rearming.
        if (!acceptor->is_open()) return;
        if (ec) return acceptFailed(ec);
        accepted(std::move(socket));
        accept();
    });
}

void HttpServer::Impl::accepted(tcp::socket socket) {
    beast::error_code ignored;
    // An answer goes out in one write, but a head may trail its body's
    // segment; Nagle would hold it for the client's delayed ACK.
    socket.set_option(tcp::no_delay(true), ignored);
    auto session = std::make_shared<Session>(std::move(socket), *this);
    std::shared_ptr<Session> victim;
    bool refuse = false;
    {
        std::lock_guard<std::mutex> lock(mutex);
        // At the cap, the connection that has waited longest for a request
        // makes room: an idle client reconnects when it needs to, while
        // refusing newcomers would let whoever holds the most sockets lock
        // everyone else out.
        while (open >= limits.maxConnections && !idle.empty() && !victim) {
            Session* oldest = idle.front();
            idle.pop_front();
            oldest->idle_ = false;
            // Empty when the session's last owner is gone but its destructor has not reached
            // leave; it is unlisted here either way, and the loop tries the next oldest.
            victim = oldest->weak_from_this().lock();  // empty: already going
            oldest->evicted_ = true;
            if (oldest->counted_) {
                --open;
                oldest->counted_ = false;
            }
        }
        // With nothing idle to evict, open stays at the cap and the newcomer is refused.
        refuse = open >= limits.maxConnections;
        if (!refuse) {
            ++open;
            session->counted_ = true;
            // A new connection starts on the idle list, so one that never sends a head can be
            // evicted.
            session->idleAt_ = idle.insert(idle.end(), session.get());
            session->idle_ = true;
        }
    }
    // Outside the lock: closeFromOutside only posts, and the victim's close takes the mutex in
    // leave.
    if (victim) victim->closeFromOutside();
    // true when an idle session was closed, false when the newcomer was refused.
    if (victim || refuse) noteCap(!refuse);
    if (!refuse) session->start();
    // else the new connection closes as `session` goes
}

// One line a minute at most while the cap is being hit.
void HttpServer::Impl::noteCap(bool closedOne) {
    std::uint64_t closedCount = 0, refusedCount = 0;
    {
        std::lock_guard<std::mutex> lock(mutex);
        ++(closedOne ? closedIdle : refused);
        const auto now = std::chrono::steady_clock::now();
        // Within a minute of the last line only the counters grow; the next line reports
        // everything since.
        if (capLogged && now - lastCapLog < kLogEvery) return;
        capLogged = true;
        lastCapLog = now;
        closedCount = closedIdle;
        refusedCount = refused;
        closedIdle = refused = 0;
    }
    log.event(Level::warning, "api",
              {{"cap", limits.maxConnections}, {"closed_idle", closedCount}, {"refused", refusedCount}},
              "api: " + std::to_string(limits.maxConnections) + " connections open, the cap: closed " +
                  std::to_string(closedCount) + " waiting for a request, refused " + std::to_string(refusedCount) +
                  " (one line a minute at most)");
}

void HttpServer::Impl::acceptFailed(const beast::error_code& ec) {
    const auto now = std::chrono::steady_clock::now();
    // Runs only on the acceptor's thread, so these fields need no lock.
    if (!acceptLogged || now - lastAcceptLog >= kLogEvery) {
        acceptLogged = true;
        lastAcceptLog = now;
        log.event(Level::warning, "api", {{"accept_error", ec.message()}},
                  "api: cannot accept a connection: " + ec.message() + " (one line a minute at most)");
    }
    // Out of descriptors or memory: a pause instead of a busy loop.
    acceptPause->expires_after(kAcceptPause);
    acceptPause->async_wait([this](beast::error_code waited) {
        if (!waited && acceptor->is_open()) accept();
    });
}

HttpServer::HttpServer(Handler handler, ErrorPage errorPage, HttpLimits limits, Logger& log)
    : impl_(std::make_unique<Impl>(std::move(handler), std::move(errorPage), limits, log)) {}

HttpServer::~HttpServer() { stop(); }

bool HttpServer::start(const HostPort& at, std::string& error) {
    Impl& s = *impl_;
    s.at = at;
    beast::error_code ec;
    tcp::resolver resolver(*s.contexts.front());
    // The port must be numeric; a host may resolve to several endpoints, tried in order until one
    // opens, binds and listens.
    auto endpoints = resolver.resolve(at.host, std::to_string(at.port), tcp::resolver::numeric_service, ec);
    // An empty result would otherwise leave ec clear and pass as success.
    if (!ec && endpoints.empty()) ec = net::error::host_not_found;
    for (const auto& entry : endpoints) {
        // Reset each round, so only the last endpoint's error survives the loop.
        ec = {};
        beast::error_code ignored;
        s.acceptor->close(ignored);
        // SO_REUSEADDR only lets a restart bind past connections in
        // TIME_WAIT; it never lets two listeners share the port.
        s.acceptor->open(entry.endpoint().protocol(), ec);
        if (!ec) s.acceptor->set_option(net::socket_base::reuse_address(true), ec);
        if (!ec) s.acceptor->bind(entry.endpoint(), ec);
        if (!ec) s.acceptor->listen(net::socket_base::max_listen_connections, ec);
        if (!ec) break;
    }
    if (ec) {
        beast::error_code ignored;
        s.acceptor->close(ignored);
        error = "cannot listen on " + where(at) + ": " + ec.message();
        return false;
    }
    // Work guards come before the threads, so no run() returns early for lack of work.
    for (auto& context : s.contexts) s.work.push_back(net::make_work_guard(*context));
    // The first accept runs on the acceptor's context, like every later one.
    net::dispatch(s.acceptor->get_executor(), [&s] { s.accept(); });
    for (auto& context : s.contexts)
        s.threads.emplace_back([&s, &io = *context] {
            // An exception from a handler is logged and run() is entered again; run returns once
            // its context is stopped or out of work.
            for (;;) {
                try {
                    io.run();
                    return;
                } catch (const std::exception& e) {
                    s.log.event(Level::error, "error", {{"error", std::string("api: ") + e.what()}},
                                std::string("error: api: ") + e.what());
                }
            }
        });
    return true;
}

void HttpServer::stop() {
    Impl& s = *impl_;
    // Returns when start never succeeded, and on a second call such as the destructor's after an
    // explicit stop.
    if (s.threads.empty()) return;
    s.work.clear();
    // Stopping abandons pending handlers; sessions still queued are destroyed later with their
    // contexts and leave the registry then.
    for (auto& context : s.contexts) context->stop();
    for (std::thread& t : s.threads) t.join();
    s.threads.clear();
    beast::error_code ignored;
    // Closed after the threads are joined, so no accept handler runs beside it.
    s.acceptor->close(ignored);
}

}  // namespace dialpool
