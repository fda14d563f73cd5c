/*
 * Carries out one TCP exchange through callbacks that each hold a shared_ptr to the Probe, keeping
 * it alive until the last completion. start() arms an absolute deadline, then connects directly to
 * a literal IPv4 address or resolves the name first. connected() writes one newline, and
 * readMore() accumulates bytes until parseReply classifies them. Every completion first asks
 * late(), so whichever of deadline, error or reply comes first reaches finish(). finish() clears
 * done_, so no later completion reports anything. cancel() clears done_ without any result.
 */
#include "probe.h"

#include <asio/connect.hpp>
#include <asio/write.hpp>

namespace dialpool {

namespace {

// Converts fractional seconds to clock ticks, truncating; for example, 2.5 becomes 2500 ms.
std::chrono::steady_clock::duration seconds(double s) {
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(s));
}

}  // namespace

Probe::Probe(asio::io_context& io, std::string address, std::uint16_t port, double timeout)
    : socket_(io), deadline_(io), address_(std::move(address)), port_(port), timeout_(timeout) {}

void Probe::start(Done done) {
    done_ = std::move(done);
    startedAt_ = std::chrono::steady_clock::now();
    // One absolute deadline covers resolving, connecting, writing and reading together.
    deadlineAt_ = startedAt_ + seconds(timeout_);
    auto self = shared_from_this();
    deadline_.expires_at(deadlineAt_);
    deadline_.async_wait([self](const asio::error_code& ec) {
        // An error here means close() cancelled the timer; a null done_ means the probe already
        // finished.
        if (ec || !self->done_) return;
        self->timedOut();
    });
    asio::error_code ec;
    const asio::ip::address_v4 address = asio::ip::make_address_v4(address_, ec);
    // A literal IPv4 address skips resolution; any other text goes through the resolver.
    if (!ec) return connectTo(asio::ip::tcp::endpoint(address, port_));
    resolver_.emplace(socket_.get_executor());
    resolver_->async_resolve(address_, std::to_string(port_),
                            [self](const asio::error_code& error, asio::ip::tcp::resolver::results_type results) {
                                if (self->late()) return;
                                if (error)
                                    return self->finish(Outcome::refused, "cannot resolve: " + error.message());
                                asio::async_connect(self->socket_, results,
                                                    [self](const asio::error_code& e, const asio::ip::tcp::endpoint&) {
                                                        if (self->late()) return;
                                                        if (e) return self->finish(Outcome::refused, e.message());
                                                        self->connected();
                                                    });
                            });
}

void Probe::connectTo(const asio::ip::tcp::endpoint& endpoint) {
    socket_.async_connect(endpoint, [self = shared_from_this()](const asio::error_code& error) {
        if (self->late()) return;
        if (error) return self->finish(Outcome::refused, error.message());
        self->connected();
    });
}

void Probe::connected() {
    // The length 1 sends only the newline, without the string's terminating zero.
    asio::async_write(socket_, asio::buffer("\n", 1),
                      [self = shared_from_this()](const asio::error_code& error, std::size_t) {
                          if (self->late()) return;
                          if (error) return self->finish(Outcome::dropped, error.message());
                          self->readMore();
                      });
}

void Probe::readMore() {
    socket_.async_read_some(asio::buffer(chunk_), [self = shared_from_this()](const asio::error_code& error,
                                                                             std::size_t n) {
        // Bytes are kept before the late() check, so a timeout's detail still shows them in hex.
        self->received_.append(self->chunk_.data(), n);
        if (self->late()) return;
        // The whole buffer is parsed on each read, so a reply split across reads is recognised
        // once its last bytes arrive.
        self->reply_ = parseReply(self->received_);
        switch (self->reply_.kind) {
        case ReplyKind::ip: return self->finish(Outcome::ip, "");
        case ReplyKind::timeout1: return self->finish(Outcome::timeout1, "", self->reply_.elapsedMs);
        case ReplyKind::timeout2: return self->finish(Outcome::timeout2, "", self->reply_.elapsedMs);
        case ReplyKind::garbage: return self->finish(Outcome::garbage, hexBytes(self->received_));
        case ReplyKind::incomplete: break;
        }
        // An error matters only while the bytes do not yet form a reply; end of file is reported
        // as "closed".
        if (error) {
            std::string detail = error == asio::error::eof ? "closed" : error.message();
            if (!self->received_.empty()) detail += " after " + hexBytes(self->received_);
            return self->finish(Outcome::dropped, detail);
        }
        self->readMore();
    });
}

// A completion that runs after the deadline (the loop was held up, the
// process stopped) is the silence it would have been at the deadline.
bool Probe::late() {
    // A null done_ means the probe already finished or was cancelled.
    if (!done_) return true;
    if (std::chrono::steady_clock::now() < deadlineAt_) return false;
    timedOut();
    return true;
}

void Probe::timedOut() {
    finish(Outcome::silence, received_.empty() ? "" : "after " + hexBytes(received_));
}

void Probe::finish(Outcome outcome, std::string detail, std::optional<std::int64_t> elapsedMs) {
    // done_ is cleared before close(), so completions aborted by the close see late() as true and
    // `done` runs only once.
    Done done = std::move(done_);
    done_ = nullptr;
    close();
    ProbeResult result;
    result.outcome = outcome;
    result.reply = std::move(reply_);
    result.detail = std::move(detail);
    result.elapsedMs = elapsedMs;
    // For an IP reply, the elapsed figure comes from the parsed reply and replaces the argument.
    if (outcome == Outcome::ip) result.elapsedMs = result.reply.elapsedMs;
    result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - startedAt_).count();
    done(std::move(result));
}

void Probe::cancel() {
    // No result is delivered; completions still pending find done_ null and return.
    done_ = nullptr;
    close();
}

void Probe::close() {
    asio::error_code ignored;
    deadline_.cancel();
    if (resolver_) resolver_->cancel();
    // Closing aborts pending socket operations, whose completions late() then absorbs.
    socket_.close(ignored);
}

}  // namespace dialpool
