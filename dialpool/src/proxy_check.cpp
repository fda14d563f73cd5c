/*
 * Fetches a check URL through one proxy on an asio loop and hands back one CheckResult. For http
 * it connects and sends an absolute-form GET that carries the proxy's Basic credentials. For https
 * it first sends CONNECT and needs a 2xx answer, then runs a TLS handshake with host-name
 * verification over the same socket and sends an origin-form GET inside the tunnel. Each read
 * lands in chunk_, is appended to pending_ and is fed to the parser of the current phase, which
 * decides whether to read more or to finish. One deadline timer covers the whole check, and
 * finished_ makes every late callback return without effect.
 */
#include "proxy_check.h"

#include <asio/connect.hpp>
#include <asio/post.hpp>
#include <asio/ssl/error.hpp>
#include <asio/ssl/host_name_verification.hpp>
#include <asio/write.hpp>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <cstdio>
#include <utility>

namespace dialpool {

namespace http = boost::beast::http;

// Each parser is emplaced only when its phase begins: tunnel before CONNECT is sent, answer before
// the GET is sent, which is right after connecting for http and after the handshake for https.
struct ProxyCheck::Answer {
    std::optional<http::response_parser<http::empty_body>> tunnel;  // the proxy's answer to CONNECT
    std::optional<http::response_parser<http::string_body>> answer;
};

namespace {

// The buffer holds four output bytes per three input bytes, rounded up, plus one for the NUL that
// EVP_EncodeBlock writes; it is then trimmed to the returned length. For example, 5 input bytes
// reserve 4*((5+2)/3)+1 = 9 bytes and keep 8.
std::string base64(const std::string& text) {
    std::string out(4 * ((text.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

// host[:port], the port left out when it is the scheme's own.
std::string authority(const CheckConfig& check) {
    // Port 8443 with https gives "host:8443", while port 443 with https gives "host" alone.
    bool usual = check.port == (check.https ? 443 : 80);
    return usual ? check.host : check.host + ":" + std::to_string(check.port);
}

std::string proxyAuthorization(const CheckConfig& check) {
    // Both user and password must be set; with either one missing, no header is sent.
    if (!check.user || !check.password) return "";
    return "Proxy-Authorization: Basic " + base64(*check.user + ":" + *check.password) + "\r\n";
}

// The request: absolute-form to the proxy for http, origin-form inside the
// tunnel for https (the proxy's credentials never go to the origin).
std::string getRequest(const CheckConfig& check) {
    std::string target = check.https ? check.target : "http://" + authority(check) + check.target;
    // Connection: close lets an answer without a length end at EOF, which ended() relies on; the
    // final blank line ends the header.
    return "GET " + target + " HTTP/1.1\r\nHost: " + authority(check) +
           "\r\nUser-Agent: dialpool-check\r\nAccept: */*\r\nConnection: close\r\n" +
           (check.https ? "" : proxyAuthorization(check)) + "\r\n";
}

// CONNECT always names host:port, even for the scheme's default port, and it is the only request
// that carries the proxy credentials for https.
std::string connectRequest(const CheckConfig& check) {
    std::string where = check.host + ":" + std::to_string(check.port);
    return "CONNECT " + where + " HTTP/1.1\r\nHost: " + where + "\r\n" + proxyAuthorization(check) + "\r\n";
}

// %g keeps a timeout of 5 as "5" and 2.5 as "2.5" in the timeout message.
std::string secondsText(double s) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", s);
    return text;
}

std::string tooLarge(const boost::optional<std::uint64_t>& contentLength) {
    std::string text = "a body over " + std::to_string(kCheckBodyLimit) + " bytes";
    if (contentLength) text += " (Content-Length " + std::to_string(*contentLength) + ")";
    return text;
}

// Decides whether SNI is sent; IPv4 and IPv6 literals both parse here.
bool isIpLiteral(const std::string& host) {
    asio::error_code ec;
    asio::ip::make_address(host, ec);
    return !ec;
}

}  // namespace

// Only TLS 1.2 and later are allowed. Errors from set_options and set_default_verify_paths are not
// checked, so only a ca_file that fails to load yields an error and a null context.
CheckTls makeCheckTls(const CheckConfig& check) {
    CheckTls out;
    auto context = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
    asio::error_code ec;
    context->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                             asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                             asio::ssl::context::no_tlsv1_1,
                         ec);
    // A machine without a CA store still checks against ca_file.
    context->set_default_verify_paths(ec);
    if (!check.caFile.empty()) {
        context->load_verify_file(check.caFile, ec);
        if (ec) {
            // The error points at the config line of ca_file so the caller can report where it
            // came from.
            out.error = FleetError{check.caFileLine, "ca_file \"" + check.caFile + "\": " + ec.message()};
            return out;
        }
    }
    // verify_peer here makes the handshake fail on an unverified chain; handshake() sets it again
    // on the stream.
    context->set_verify_mode(asio::ssl::verify_peer);
    out.context = std::move(context);
    return out;
}

std::shared_ptr<ProxyCheck> ProxyCheck::create(asio::io_context& io, const CheckConfig& check,
                                               std::shared_ptr<asio::ssl::context> tls, const std::string& proxyIp,
                                               std::uint16_t proxyPort, const std::string& dialledIp) {
    // The constructor is private so every check is owned by a shared_ptr, which shared_from_this()
    // in the callbacks needs.
    return std::shared_ptr<ProxyCheck>(new ProxyCheck(io, check, std::move(tls), proxyIp, proxyPort, dialledIp));
}

ProxyCheck::ProxyCheck(asio::io_context& io, const CheckConfig& check, std::shared_ptr<asio::ssl::context> tls,
                       const std::string& proxyIp, std::uint16_t proxyPort, const std::string& dialledIp)
    : io_(io),
      check_(check),
      tlsContext_(std::move(tls)),
      proxyIp_(proxyIp),
      proxyPort_(proxyPort),
      dialledIp_(dialledIp),
      socket_(io),
      deadline_(io),
      answer_(std::make_unique<Answer>()) {}

ProxyCheck::~ProxyCheck() = default;

void ProxyCheck::start(Done done) {
    // A check cancelled before start also returns here, since cancel() sets finished_.
    if (done_ || finished_) return;  // one start per check
    done_ = std::move(done);
    started_ = std::chrono::steady_clock::now();
    auto self = shared_from_this();
    // timeout is fractional seconds, so 1.5 becomes 1500 ms in steady_clock ticks.
    deadline_.expires_after(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(check_.timeout)));
    // close() cancels the timer, which ends up here with operation_aborted and returns. Otherwise
    // the message names the phase that was running when time ran out.
    deadline_.async_wait([self](const asio::error_code& error) {
        if (error || self->finished_) return;
        const char* during = "connecting to the proxy";
        switch (self->phase_) {
        case Phase::connecting: break;
        case Phase::tunnel: during = "waiting for the proxy's answer to CONNECT"; break;
        case Phase::handshake: during = "in the TLS handshake"; break;
        case Phase::answer: during = "waiting for the answer"; break;
        }
        self->fail(CheckFailure::timeout, "nothing within " + secondsText(self->check_.timeout) + " s, " + during);
    });
    asio::error_code ec;
    asio::ip::address_v4 address = asio::ip::make_address_v4(proxyIp_, ec);
    // A bad proxy address or a missing TLS context is reported through post, so done never runs
    // from inside start().
    if (ec || (check_.https && !tlsContext_)) {
        std::string why = ec ? "bad proxy address \"" + proxyIp_ + "\"" : "no TLS settings for an https check";
        CheckFailure failure = ec ? CheckFailure::connect : CheckFailure::tls;
        asio::post(io_, [self, failure, why] {
            if (!self->finished_) self->fail(failure, why);
        });
        return;
    }
    // The callback holds self, so the check lives until the connect completes or is aborted by
    // close().
    socket_.async_connect(asio::ip::tcp::endpoint(address, proxyPort_), [self](const asio::error_code& error) {
        if (self->finished_) return;
        if (error)
            return self->fail(CheckFailure::connect, "proxy " + self->proxyIp_ + ":" +
                                                         std::to_string(self->proxyPort_) + ": " + error.message());
        self->connected();
    });
}

void ProxyCheck::cancel() {
    if (finished_) return;
    finished_ = true;
    done_ = nullptr;
    close();
}

void ProxyCheck::connected() {
    if (check_.https) {
        answer_->tunnel.emplace();
        answer_->tunnel->header_limit(kCheckHeaderLimit);
        answer_->tunnel->skip(true);  // a 2xx answer to CONNECT has no body; others are judged by status
        send(connectRequest(check_), Phase::tunnel);
    } else {
        answer_->answer.emplace();
        answer_->answer->header_limit(kCheckHeaderLimit);
        answer_->answer->body_limit(kCheckBodyLimit);
        send(getRequest(check_), Phase::answer);
    }
}

// out_ keeps the bytes alive until async_write completes, because the buffer only refers to them.
// Once tls_ is set after the handshake the GET goes through the encrypted stream; before that,
// CONNECT and the plain GET go straight to the socket. A write error in the SSL category counts as
// a tls failure and any other as a response failure.
void ProxyCheck::send(std::string text, Phase next) {
    out_ = std::move(text);
    phase_ = next;
    auto self = shared_from_this();
    auto written = [self](const asio::error_code& error, std::size_t) {
        if (self->finished_) return;
        if (error) {
            bool tls = error.category() == asio::error::get_ssl_category();
            return self->fail(tls ? CheckFailure::tls : CheckFailure::response,
                              "sending the request: " + error.message());
        }
        self->readMore();
    };
    if (tls_) asio::async_write(*tls_, asio::buffer(out_), written);
    else asio::async_write(socket_, asio::buffer(out_), written);
}

void ProxyCheck::readMore() {
    auto self = shared_from_this();
    auto read = [self](const asio::error_code& error, std::size_t n) { self->received(error, n); };
    if (tls_) tls_->async_read_some(asio::buffer(chunk_), read);
    else socket_.async_read_some(asio::buffer(chunk_), read);
}

// Bytes are appended and fed before the error is looked at, because a read can return data
// together with EOF. Once the parser settles, or feeding finished the check, no further read is
// started; otherwise an error goes to ended() and anything else asks for more.
void ProxyCheck::received(const asio::error_code& error, std::size_t n) {
    if (finished_) return;
    pending_.append(chunk_.data(), n);
    bool settled = phase_ == Phase::tunnel ? feedTunnel() : feedAnswer();
    if (settled || finished_) return;
    if (error) return ended(error);
    readMore();
}

// True once the tunnel's answer is judged (failed, or the handshake begun).
bool ProxyCheck::feedTunnel() {
    // With skip(true) the header ends the message, so need_more here only means the header is
    // still incomplete.
    auto& parser = *answer_->tunnel;
    if (pending_.empty()) return false;
    boost::beast::error_code ec;
    std::size_t used = parser.put(boost::asio::buffer(pending_.data(), pending_.size()), ec);
    // Only the bytes the parser took are dropped; the rest stay and are checked once the header is
    // done.
    pending_.erase(0, used);
    if (ec == http::error::need_more) return false;
    if (ec) {
        fail(CheckFailure::response, "the proxy's answer to CONNECT is not HTTP: " + ec.message());
        return true;
    }
    if (!parser.is_header_done()) return false;
    int status = static_cast<int>(parser.get().result_int());
    // Any status outside 200-299 fails and carries that status, for example 407 with its reason
    // phrase.
    if (status < 200 || status > 299) {
        std::string reason(parser.get().reason());
        fail(CheckFailure::status, "the proxy answered " + std::to_string(status) + (reason.empty() ? "" : " ") +
                                       reason + " to CONNECT " + check_.host + ":" + std::to_string(check_.port),
             status);
        return true;
    }
    if (!pending_.empty()) {
        // The origin speaks after our ClientHello only: anything here is the proxy's.
        fail(CheckFailure::response, "bytes after the proxy's answer to CONNECT", status);
        return true;
    }
    // handshake() takes over the socket, so returning true keeps received() from starting another
    // read.
    handshake();
    return true;
}

// True once the answer is judged.
bool ProxyCheck::feedAnswer() {
    // The parser works in two steps. With eager off, put stops after the header, so Content-Length
    // can be checked against the limit before any body is buffered. Eager is then turned on, and
    // the body goes through the same loop.
    auto& parser = *answer_->answer;
    // The loop stops when no bytes remain, when the message is done, or when the header is done
    // while eager is still off.
    while (!pending_.empty() && !parser.is_done() && (parser.eager() || !parser.is_header_done())) {
        boost::beast::error_code ec;
        std::size_t used = parser.put(boost::asio::buffer(pending_.data(), pending_.size()), ec);
        pending_.erase(0, used);
        if (ec == http::error::need_more) break;
        if (ec == http::error::body_limit) {
            fail(CheckFailure::response, tooLarge(parser.content_length()), static_cast<int>(parser.get().result_int()));
            return true;
        }
        if (ec) {
            fail(CheckFailure::response, "not an HTTP answer: " + ec.message());
            return true;
        }
        // A put that takes no bytes and reports no error would loop forever, so it ends the loop.
        if (used == 0) break;
    }
    if (!parser.is_header_done()) return false;
    int status = static_cast<int>(parser.get().result_int());
    if (!parser.eager()) {
        // The header alone so far: Beast 1.74 does not hold a Content-Length
        // to body_limit, and the body would reserve whatever it says.
        if (parser.content_length() && *parser.content_length() > kCheckBodyLimit) {
            fail(CheckFailure::response, tooLarge(parser.content_length()), status);
            return true;
        }
        parser.eager(true);
        // The body is needed only when the status matched and expect_ip is set. This call feeds
        // the bytes already pending into the now eager parser, and it recurses only once because
        // eager is now true.
        if (status == check_.expectStatus && check_.expectIp && !parser.is_done()) return feedAnswer();
    }
    // The status alone decides a wrong status, and everything without expect_ip.
    if (status != check_.expectStatus || !check_.expectIp) {
        // The body is not read here, so judgeAnswer gets it empty.
        finish(judgeAnswer(status, "", check_.expectStatus, check_.expectIp, dialledIp_));
        return true;
    }
    // A matching status with expect_ip set waits for the complete body.
    if (!parser.is_done()) return false;
    finish(judgeAnswer(status, parser.get().body(), check_.expectStatus, check_.expectIp, dialledIp_));
    return true;
}

// EOF and a truncated TLS stream both count as the connection closing. During the answer phase, a
// close can end a body that has no length, and put_eof completes it. Any other ending fails, and
// the message says whether any byte had arrived.
void ProxyCheck::ended(const asio::error_code& error) {
    bool closed = error == asio::error::eof || error == asio::ssl::error::stream_truncated;
    if (closed && phase_ == Phase::answer) {
        // An answer without a length ends when the connection does.
        auto& parser = *answer_->answer;
        boost::beast::error_code ec;
        // put_eof is only meaningful once the header is complete; before that the answer stays
        // unfinished.
        if (parser.is_header_done()) parser.put_eof(ec);
        if (parser.is_header_done() && !ec && parser.is_done()) {
            finish(judgeAnswer(static_cast<int>(parser.get().result_int()), parser.get().body(), check_.expectStatus,
                               check_.expectIp, dialledIp_));
            return;
        }
    }
    std::string where = phase_ == Phase::tunnel ? "the proxy's answer to CONNECT" : "the answer";
    std::string what = closed ? "closed" : error.message();
    // The answer parser is looked at only in the answer phase, the only phase in which it exists.
    std::string got = pending_.empty() && !(phase_ == Phase::answer && answer_->answer->got_some())
                          ? " before any byte of "
                          : " before the end of ";
    // SSL errors other than truncation are tls failures; everything else counts as a bad response.
    if (error.category() == asio::error::get_ssl_category() && !closed)
        return fail(CheckFailure::tls, what + got + where);
    fail(CheckFailure::response, what + got + where);
}

void ProxyCheck::handshake() {
    phase_ = Phase::handshake;
    // The stream wraps socket_ by reference, so the TCP connection made for CONNECT carries the
    // TLS session.
    tls_ = std::make_unique<asio::ssl::stream<asio::ip::tcp::socket&>>(socket_, *tlsContext_);
    // SNI is sent only for a host name, never for an IP literal.
    if (!isIpLiteral(check_.host)) SSL_set_tlsext_host_name(tls_->native_handle(), check_.host.c_str());
    tls_->set_verify_mode(asio::ssl::verify_peer);
    asio::ssl::host_name_verification matches(check_.host);
    ProxyCheck* self = this;  // the stream, and so this callback, lives no longer than the check
    // The callback checks the certificate against check_.host. A certificate whose chain verifies
    // but names another host sets nameMismatch_, so the failure names the wrong host instead of
    // giving a generic handshake error.
    tls_->set_verify_callback([self, matches](bool preverified, asio::ssl::verify_context& context) {
        bool good = matches(preverified, context);
        if (preverified && !good) self->nameMismatch_ = true;
        return good;
    });
    auto keep = shared_from_this();
    tls_->async_handshake(asio::ssl::stream_base::client, [keep](const asio::error_code& error) {
        if (keep->finished_) return;
        if (error) {
            std::string detail = "handshake with " + keep->check_.host + ": ";
            // The detail prefers the name mismatch, then OpenSSL's verify error, then the
            // handshake error itself.
            long verify = SSL_get_verify_result(keep->tls_->native_handle());
            if (keep->nameMismatch_) detail += "the certificate is not for " + keep->check_.host;
            else if (verify != X509_V_OK) detail += X509_verify_cert_error_string(verify);
            else detail += error.message();
            return keep->fail(CheckFailure::tls, detail);
        }
        // The tunnel is up; the GET now goes through tls_ in origin form, without proxy
        // credentials.
        keep->answer_->answer.emplace();
        keep->answer_->answer->header_limit(kCheckHeaderLimit);
        keep->answer_->answer->body_limit(kCheckBodyLimit);
        keep->send(getRequest(keep->check_), Phase::answer);
    });
}

// status stays 0 unless the failure came after an HTTP status was read.
void ProxyCheck::fail(CheckFailure failure, std::string detail, int status) {
    CheckResult result;
    result.failure = failure;
    result.status = status;
    result.detail = std::move(detail);
    finish(std::move(result));
}

// seconds counts from start(). done_ is moved out and cleared before it runs, and finished_ is
// already set, so a cancel() or a second finish from inside done has no effect.
void ProxyCheck::finish(CheckResult result) {
    if (finished_) return;
    finished_ = true;
    result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
    close();
    Done done = std::move(done_);
    done_ = nullptr;
    if (done) done(result);
}

// Closing the socket aborts any pending read, write or handshake, and their callbacks then see
// finished_ and return. Errors are ignored because the socket may never have connected.
void ProxyCheck::close() {
    deadline_.cancel();
    asio::error_code ignored;
    socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
}

}  // namespace dialpool
