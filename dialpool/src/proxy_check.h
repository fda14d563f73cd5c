// One check of one proxy: the check URL fetched through it, on the loop.
// It knows nothing of hosts, Redis or the log: it hands back one result.
#pragma once

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ssl/context.hpp>
#include <asio/ssl/stream.hpp>
#include <asio/steady_timer.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "checks.h"
#include "fleet.h"

namespace dialpool {

// The TLS settings every https check shares: the system's CAs plus
// ca_file, peers verified. One per [check], made again on reload.
struct CheckTls {
    std::shared_ptr<asio::ssl::context> context;  // nullptr when `error`
    std::optional<FleetError> error;              // at ca_file's line
};
CheckTls makeCheckTls(const CheckConfig& check);

inline constexpr std::size_t kCheckBodyLimit = 64 * 1024;
inline constexpr std::uint32_t kCheckHeaderLimit = 16 * 1024;

class ProxyCheck : public std::enable_shared_from_this<ProxyCheck> {
public:
    using Done = std::function<void(const CheckResult&)>;

    // `tls` may be nullptr for an http:// URL. `proxyIp` is an IPv4
    // literal; `dialledIp` is what the body must hold (expect_ip).
    static std::shared_ptr<ProxyCheck> create(asio::io_context& io, const CheckConfig& check,
                                              std::shared_ptr<asio::ssl::context> tls, const std::string& proxyIp,
                                              std::uint16_t proxyPort, const std::string& dialledIp);
    ~ProxyCheck();

    // `done` runs once on the loop, never from inside start(), at most
    // `timeout` seconds later.
    void start(Done done);
    // Closes the connection; `done` is not called after this.
    void cancel();

private:
    struct Answer;  // the HTTP parsers
    enum class Phase { connecting, tunnel, handshake, answer };

    ProxyCheck(asio::io_context& io, const CheckConfig& check, std::shared_ptr<asio::ssl::context> tls,
               const std::string& proxyIp, std::uint16_t proxyPort, const std::string& dialledIp);

    void connected();
    void send(std::string text, Phase next);
    void readMore();
    void received(const asio::error_code& error, std::size_t n);
    bool feedTunnel();
    bool feedAnswer();
    void ended(const asio::error_code& error);
    void handshake();
    void fail(CheckFailure failure, std::string detail, int status = 0);
    void finish(CheckResult result);
    void close();

    asio::io_context& io_;
    CheckConfig check_;
    std::shared_ptr<asio::ssl::context> tlsContext_;
    std::string proxyIp_;
    std::uint16_t proxyPort_;
    std::string dialledIp_;
    asio::ip::tcp::socket socket_;
    std::unique_ptr<asio::ssl::stream<asio::ip::tcp::socket&>> tls_;
    asio::steady_timer deadline_;
    std::unique_ptr<Answer> answer_;
    Phase phase_ = Phase::connecting;
    std::string out_;
    std::array<char, 8192> chunk_{};
    std::string pending_;  // read, not yet taken by a parser
    bool nameMismatch_ = false;
    Done done_;
    bool finished_ = false;
    std::chrono::steady_clock::time_point started_;
};

}  // namespace dialpool
