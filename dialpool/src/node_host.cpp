/*
 * Answers the node-log page: each GET on that path gets back the address the request came from and
 * that address's region from the region database. The pure parts parse addresses, CIDR lists and
 * the listen address, and pick the client out of X-Forwarded-For when the TCP peer is in a trusted
 * net; answerNodeRequest turns this into a NodeAnswer. runNode parses the options, loads the
 * database and hands every request to answerNodeRequest from an httplib pre-routing handler. The
 * main thread blocks SIGINT and SIGTERM before any server thread starts and waits for them with
 * sigwait; a listener that dies on its own raises SIGTERM to end that wait.
 */
#include "node_host.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <thread>

#include <httplib.h>

#include "log.h"

namespace dialpool {

namespace {

// Exit status for bad command-line values, as against 1 for a database or socket that fails.
constexpr int kUsageExit = 2;
// A fleet asks a few times a second, one connection per query; the threads
// are for clients that are slow to send their request (each holds one for
// up to the read timeout).
constexpr int kServerThreads = 64;

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

// One X-Forwarded-For element: an address, an IPv6 one possibly in brackets.
std::optional<IpAddress> parseForwardedElement(std::string_view text) {
    text = trimmed(text);
    // A bracketed form needs at least one character inside; "[]" is left as it is and then fails
    // to parse.
    if (text.size() > 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
    return parseIpAddress(text);
}

// The path of an origin-form target, or of an absolute-form one
// (http://host:port/path?query).
std::string_view pathOf(std::string_view target) {
    constexpr std::string_view kScheme = "http://";
    if (target.substr(0, kScheme.size()) == kScheme) {
        const std::size_t slash = target.find('/', kScheme.size());
        target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
    }
    // The query is dropped, so any jd value, or none, reaches the same page.
    return target.substr(0, target.find('?'));
}

NodeAnswer textAnswer(int status, std::string body) {
    return {status, "text/plain; charset=utf-8", std::move(body), {}};
}

// The address a request is answered for; nothing when a trusted peer sent
// an X-Forwarded-For that is not a list of addresses.
std::optional<IpAddress> clientAddress(const IpAddress& peer, std::string_view forwardedFor,
                                       const TrustedNets& trusted) {
    // With no header, or from a peer outside the trusted nets, the header is ignored and the TCP
    // peer is the answer, so an untrusted client cannot name its own address.
    if (forwardedFor.empty() || !trusted.contains(peer)) return peer;
    // Each proxy appends the address it got the request from; from the right,
    // the first one not trusted is the client. If all are, the leftmost.
    std::string_view rest = forwardedFor;
    while (true) {
        const std::size_t comma = rest.rfind(',');
        auto element = parseForwardedElement(comma == std::string_view::npos ? rest : rest.substr(comma + 1));
        // An element that does not parse, including an empty one from a stray comma, ends the walk
        // with nothing, which answerNodeRequest turns into a 400.
        if (!element || !trusted.contains(*element) || comma == std::string_view::npos) return element;
        rest = rest.substr(0, comma);
    }
}

}  // namespace

// -- addresses ----------------------------------------------------------------------

std::uint32_t IpAddress::v4Value() const {
    return std::uint32_t(bytes[0]) << 24 | std::uint32_t(bytes[1]) << 16 | std::uint32_t(bytes[2]) << 8 |
           bytes[3];
}

std::string IpAddress::text() const {
    char out[INET6_ADDRSTRLEN] = {};
    inet_ntop(v4 ? AF_INET : AF_INET6, bytes.data(), out, sizeof out);
    return out;
}

std::optional<IpAddress> parseIpAddress(std::string_view text) {
    // Text as long as INET6_ADDRSTRLEN cannot be an address and is refused before the copy;
    // inet_pton needs a NUL-terminated string, hence the copy.
    if (text.empty() || text.size() >= INET6_ADDRSTRLEN) return std::nullopt;
    const std::string nulTerminated(text);
    IpAddress address;
    // IPv4 is tried first and fills only bytes[0..3], leaving v4 true and the other bytes zero.
    if (inet_pton(AF_INET, nulTerminated.c_str(), address.bytes.data()) == 1) return address;
    if (inet_pton(AF_INET6, nulTerminated.c_str(), address.bytes.data()) != 1) return std::nullopt;
    static constexpr std::uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    // An IPv4-mapped address is moved down to its last four bytes and the rest cleared, so it
    // equals the plain IPv4 form and matches the same nets.
    if (std::equal(std::begin(kMapped), std::end(kMapped), address.bytes.begin())) {
        std::copy(address.bytes.begin() + 12, address.bytes.end(), address.bytes.begin());
        std::fill(address.bytes.begin() + 4, address.bytes.end(), 0);
        return address;
    }
    address.v4 = false;
    return address;
}

bool Cidr::contains(const IpAddress& address) const {
    // A family mismatch never matches, so an IPv4 net does not cover IPv6 peers.
    if (address.v4 != network.v4) return false;
    int left = bits;
    // Compares whole bytes while eight or more prefix bits remain, then one partial byte: for /20,
    // bytes 0 and 1 use 0xFF and byte 2 uses 0xF0. A /0 compares nothing and holds every address
    // of its family. The unmasked comparison relies on network having no bits past the prefix,
    // which parseCidr enforces.
    for (std::size_t k = 0; left > 0; ++k, left -= 8) {
        const std::uint8_t mask = left >= 8 ? 0xFF : static_cast<std::uint8_t>(0xFF << (8 - left));
        if ((address.bytes[k] & mask) != network.bytes[k]) return false;
    }
    return true;
}

std::optional<Cidr> parseCidr(std::string_view text, std::string& error) {
    text = trimmed(text);
    const std::size_t slash = text.find('/');
    // With no slash, substr(0, npos) takes the whole text, so a bare address becomes a /32 or
    // /128.
    auto address = parseIpAddress(text.substr(0, slash));
    if (!address) {
        error = "\"" + std::string(text) + "\" is not an address or CIDR (10.0.0.0/8, 2001:db8::/32)";
        return std::nullopt;
    }
    const int widest = address->v4 ? 32 : 128;
    Cidr cidr{*address, widest};
    if (slash != std::string_view::npos) {
        const std::string_view digits = text.substr(slash + 1);
        int bits = 0;
        // At most three digits keeps the arithmetic small; a non-digit clears ok, and the partly
        // computed value is then ignored.
        bool ok = !digits.empty() && digits.size() <= 3;
        for (char c : digits) {
            ok = ok && c >= '0' && c <= '9';
            bits = bits * 10 + (c - '0');
        }
        if (!ok || bits > widest) {
            error = "\"" + std::string(text) + "\": the prefix length must be 0.." + std::to_string(widest);
            return std::nullopt;
        }
        cidr.bits = bits;
    }
    Cidr masked = cidr;
    for (int k = 0; k < 16; ++k) {
        const int left = cidr.bits - 8 * k;
        masked.network.bytes[k] &= left >= 8 ? 0xFF : left <= 0 ? 0 : static_cast<std::uint8_t>(0xFF << (8 - left));
    }
    if (!(masked.network == cidr.network)) {
        error = "\"" + std::string(text) + "\" has bits set past its prefix (the network is " +
                masked.network.text() + "/" + std::to_string(cidr.bits) + ")";
        return std::nullopt;
    }
    return cidr;
}

std::optional<TrustedNets> TrustedNets::parse(std::string_view list, std::string& error) {
    TrustedNets trusted;
    // Blank text gives an empty list, under which contains is false for every address, so
    // X-Forwarded-For is never used.
    if (trimmed(list).empty()) return trusted;
    while (true) {
        const std::size_t comma = list.find(',');
        // One bad element, including an empty one from a trailing or doubled comma, fails the
        // whole list with that element's error.
        auto cidr = parseCidr(list.substr(0, comma), error);
        if (!cidr) return std::nullopt;
        trusted.nets_.push_back(*cidr);
        if (comma == std::string_view::npos) return trusted;
        list.remove_prefix(comma + 1);
    }
}

bool TrustedNets::contains(const IpAddress& address) const {
    for (const Cidr& net : nets_)
        if (net.contains(address)) return true;
    return false;
}

std::optional<ListenAddress> parseListenAddress(std::string_view text) {
    // The last colon splits off the port, so the colons of an IPv6 host stay in host.
    const std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::string_view host = text.substr(0, colon);
    const std::string_view portText = text.substr(colon + 1);
    const bool bracketed = host.size() > 2 && host.front() == '[' && host.back() == ']';
    if (bracketed) host = host.substr(1, host.size() - 2);
    const std::string hostText(host);
    std::uint8_t scratch[16];
    const bool v4 = inet_pton(AF_INET, hostText.c_str(), scratch) == 1;
    const bool v6 = inet_pton(AF_INET6, hostText.c_str(), scratch) == 1;
    if (!(bracketed ? v6 : v4)) return std::nullopt;
    long port = 0;
    // Five digits fit a long easily; port 0 and anything over 65535 are refused below.
    if (portText.empty() || portText.size() > 5) return std::nullopt;
    for (char c : portText) {
        if (c < '0' || c > '9') return std::nullopt;
        port = port * 10 + (c - '0');
    }
    if (port < 1 || port > 65535) return std::nullopt;
    return ListenAddress{hostText, static_cast<std::uint16_t>(port)};
}

// -- the answer -----------------------------------------------------------------------

std::string nodeLogBody(const std::string& address, const std::string& region) {
    // The full-width colons and commas are part of the page format; the string is UTF-8.
    return "IP：" + address + "，地区：" + region + "，";
}

std::string regionOf(const IpAddress& address, const RegionDb& db) {
    // IPv6 clients get an empty region, because only v4Value can be looked up.
    return address.v4 ? regionText(db.find(address.v4Value())) : std::string();
}

NodeAnswer answerNodeRequest(const NodeRequest& request, const RegionDb& db, const TrustedNets& trusted) {
    // The path is checked before the method, so other paths get 404 whatever the method.
    if (pathOf(request.target) != kNodeLogPath) return textAnswer(404, "not found\n");
    if (request.method != "GET") {
        NodeAnswer answer = textAnswer(405, "method not allowed\n");
        answer.allow = "GET";
        return answer;
    }
    const auto peer = parseIpAddress(request.peer);
    // A peer address from the socket that does not parse is a server-side failure, hence 500
    // rather than 400.
    if (!peer) return textAnswer(500, "no peer address\n");
    const auto client = clientAddress(*peer, request.forwardedFor, trusted);
    if (!client) return textAnswer(400, "X-Forwarded-For is not a list of addresses\n");
    return {200, "text/html; charset=utf-8", nodeLogBody(client->text(), regionOf(*client, db)), {}};
}

// -- the command ------------------------------------------------------------------

std::string defaultRegionDb() { return DIALPOOL_REGION_DB; }

namespace {

std::optional<RegionDb> loadDb(const NodeOptions& options) {
    const std::string path = options.regionDb.empty() ? defaultRegionDb() : options.regionDb;
    std::string error;
    auto db = RegionDb::load(path, error);
    if (!db) std::cerr << "dialpool node: region database " << error << "\n";
    return db;
}

std::string joinedHeader(const httplib::Request& req, const char* name) {
    std::string joined;
    // Several X-Forwarded-For header lines are joined with commas, the same as one line listing
    // them all, so clientAddress walks them as one list from the right.
    const std::size_t count = req.get_header_value_count(name);
    for (std::size_t k = 0; k < count; ++k) {
        if (k > 0) joined += ",";
        joined += req.get_header_value(name, k);
    }
    return joined;
}

std::string netsText(const TrustedNets& trusted) {
    std::string text;
    // Rebuilds the parsed nets as text for the start-up log, where an empty result is logged as
    // "ignored".
    for (const Cidr& net : trusted.nets()) text += (text.empty() ? "" : ",") + net.network.text() + "/" + std::to_string(net.bits);
    return text;
}

}  // namespace

int lookupNode(const NodeOptions& options) {
    // An IPv6 address is accepted here but prints an empty line, since regionOf looks up IPv4
    // only.
    const auto address = parseIpAddress(options.lookup);
    if (!address) {
        std::cerr << "dialpool node: --lookup needs an IPv4 or IPv6 address, not \"" << options.lookup << "\"\n";
        return kUsageExit;
    }
    const auto db = loadDb(options);
    if (!db) return 1;
    std::cout << regionOf(*address, *db) << std::endl;
    return 0;
}

int runNode(const NodeOptions& options) {
    const auto at = parseListenAddress(options.listen);
    if (!at) {
        std::cerr << "dialpool node: bad --listen \"" << options.listen << "\" (IPV4:PORT or [IPV6]:PORT)\n";
        return kUsageExit;
    }
    std::string error;
    const auto trusted = TrustedNets::parse(options.trustForwarded, error);
    if (!trusted) {
        std::cerr << "dialpool node: bad --trust-forwarded: " << error << "\n";
        return kUsageExit;
    }
    const auto db = loadDb(options);
    if (!db) return 1;

    // The signals are taken by sigwait below; every thread started from here
    // on keeps them blocked.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    for (int s : {SIGINT, SIGTERM}) sigaddset(&stopSignals, s);
    // Blocked on the main thread before the serving thread or any pool thread exists; threads
    // inherit the mask, so SIGINT and SIGTERM stay pending for sigwait instead of reaching some
    // worker.
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    ::signal(SIGPIPE, SIG_IGN);

    Logger log(LogFormat::text);
    httplib::Server server;
    // Replaces the default task queue so that up to kServerThreads connections are served at once.
    server.new_task_queue = [] { return new httplib::ThreadPool(kServerThreads); };
    // SO_REUSEADDR without the library's SO_REUSEPORT, so that a second node
    // host on the same port fails to start instead of sharing it.
    server.set_socket_options([](int socket) {
        int yes = 1;
        setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    server.set_tcp_nodelay(true);
    // The read timeout bounds how long a slow client holds a pool thread; the 64 KiB cap bounds
    // any body, which the page never needs.
    server.set_read_timeout(5, 0);
    server.set_write_timeout(5, 0);
    server.set_payload_max_length(64 * 1024);
    // Runs for every request and always reports Handled, so no routes are registered and
    // answerNodeRequest alone decides status, body and Allow.
    server.set_pre_routing_handler([&](const httplib::Request& req, httplib::Response& res) {
        const NodeAnswer answer = answerNodeRequest(
            {req.method, req.target, req.remote_addr, joinedHeader(req, "X-Forwarded-For")}, *db, *trusted);
        res.status = answer.status;
        res.set_content(answer.body, answer.contentType.c_str());
        if (!answer.allow.empty()) res.set_header("Allow", answer.allow);
        // Each query on a connection of its own: one kept from before a
        // redial would show the machine's old address.
        res.set_header("Connection", "close");
        return httplib::Server::HandlerResponse::Handled;
    });
    server.set_exception_handler([&](const httplib::Request&, httplib::Response& res, std::exception_ptr e) {
        std::string what = "unknown exception";
        try {
            // Rethrows to read the message of a std::exception; any other exception is logged as
            // unknown, and the client gets a plain 500.
            if (e) std::rethrow_exception(e);
        } catch (const std::exception& ex) {
            what = ex.what();
        } catch (...) {
        }
        log.event(Level::error, "error", {{"error", what}}, "node: error while answering: " + what);
        res.status = 500;
        res.set_content("internal error\n", "text/plain; charset=utf-8");
    });

    // An IPv6 host is shown in brackets, the same form --listen takes.
    const std::string where = (at->host.find(':') != std::string::npos ? "[" + at->host + "]" : at->host) +
                              ":" + std::to_string(at->port);
    // Cleared first, so the message shows strerror only when bind_to_port left an errno of its
    // own.
    errno = 0;
    if (!server.bind_to_port(at->host, at->port)) {
        std::cerr << "dialpool node: cannot listen on " << where << (errno ? std::string(": ") + std::strerror(errno) : "")
                  << "\n";
        return 1;
    }
    std::atomic<bool> stopping{false}, failed{false};
    // listen_after_bind returns after server.stop() or when accepting fails. In the second case
    // stopping is still false, so failed is set and SIGTERM is sent to this process to wake the
    // sigwait below, making the exit status 1.
    std::thread serving([&] {
        server.listen_after_bind();
        if (!stopping) {
            failed = true;
            log.event(Level::error, "error", {{"error", "the listening socket failed"}},
                      "node: the listening socket on " + where + " failed");
            ::kill(::getpid(), SIGTERM);
        }
    });
    const std::string path = options.regionDb.empty() ? defaultRegionDb() : options.regionDb;
    const std::string trustText = netsText(*trusted);
    log.event("node",
              {{"listen", where}, {"region_db", path}, {"ranges", db->ranges()}, {"trust_forwarded", trustText}},
              "node: listening on " + where + ", region database " + path + " (" +
                  std::to_string(db->ranges()) + " ranges), X-Forwarded-For " +
                  (trustText.empty() ? std::string("ignored") : "trusted from " + trustText));

    int caught = 0;
    // Retries until sigwait returns 0, with caught holding the signal taken.
    while (sigwait(&stopSignals, &caught) != 0) {
    }
    stopping = true;
    // A stop caused by the failed listener is not logged as a signal, since that SIGTERM came from
    // this process.
    if (!failed) {
        const char* name = caught == SIGINT ? "SIGINT" : "SIGTERM";
        log.event("signal", {{"signal", name}}, std::string("signal ") + name + ": stopping");
    }
    // stop makes listen_after_bind return so the join can finish; stopping, set before it, keeps
    // that return from counting as a failure.
    server.stop();
    serving.join();
    log.event("exit", {}, "exit");
    return failed ? 1 : 0;
}

}  // namespace dialpool
