// ProxyCheck against real tinyproxy processes and an echo server on
// loopback, and against stand-in proxies that misbehave.
#include "proxy_check.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "check_rig.h"

using namespace dialpool;
using checkrig::EchoServer;
using checkrig::FakeProxy;
using checkrig::Tinyproxy;

namespace {

// One rig serves the whole suite: echo servers for HTTP and TLS, and three Tinyproxy processes on
// 127.77.0.x. From the cases, a Tinyproxy takes its listen address, exit address, user, password
// and the ports it will CONNECT to.
struct Rig {
    asio::io_context io;
    EchoServer echo{io, "127.0.0.1"};
    EchoServer echoTls{io, "127.0.0.1", EchoServer::serverTls()};
    EchoServer echoTlsOther{io, "127.0.0.2", EchoServer::serverTls()};  // its certificate is not for 127.0.0.2
    // plain may CONNECT to both TLS echo servers, so the server whose certificate does not match
    // its host can be reached through it.
    Tinyproxy plain{{"127.77.0.1", "127.77.0.1", "", "", {echoTls.port(), echoTlsOther.port()}}};
    // Exits from another address than the one it listens on.
    Tinyproxy other{{"127.77.0.2", "127.77.0.3", "", "", {echoTls.port()}}};
    // auth needs the user and password that kCredentials sets.
    Tinyproxy auth{{"127.77.0.4", "127.77.0.4", "crawler", "secret", {echoTls.port()}}};
};

struct Proxy {
    std::string ip;
    std::uint16_t port;
};

using Tweak = std::function<void(CheckConfig&)>;

class ProxyCheckTest : public ::testing::Test {
protected:
    // The rig is created before the first test and deleted after the last, so its proxies start
    // once for the suite.
    static void SetUpTestSuite() { rig = new Rig(); }
    static void TearDownTestSuite() {
        delete rig;
        rig = nullptr;
    }

    // Every config starts with a 10 s time-out. parseCheckUrl returns an empty string on success
    // and an error message otherwise, and the tweak runs after it.
    static CheckConfig config(const std::string& url, const Tweak& tweak = nullptr) {
        CheckConfig c;
        c.timeout = 10;
        EXPECT_EQ(parseCheckUrl(url, c), "") << url;
        if (tweak) tweak(c);
        return c;
    }

    std::string httpUrl(const std::string& path) { return "http://127.0.0.1:" + std::to_string(rig->echo.port()) + path; }
    std::string httpsUrl(const std::string& path, const std::string& host = "127.0.0.1") {
        auto port = host == "127.0.0.1" ? rig->echoTls.port() : rig->echoTlsOther.port();
        return "https://" + host + ":" + std::to_string(port) + path;
    }

    // One check, run on the rig's loop until it calls back; it must call
    // back exactly once.
    static CheckResult run(const CheckConfig& c, const Proxy& proxy, const std::string& dialled) {
        // A config that names no ca_file is checked against the system's CAs, as the HTTPS case
        // without ca shows.
        CheckTls tls = makeCheckTls(c);
        EXPECT_FALSE(tls.error) << (tls.error ? tls.error->message : "");
        int calls = 0;
        std::optional<CheckResult> got;
        auto check = ProxyCheck::create(rig->io, c, tls.context, proxy.ip, proxy.port, dialled);
        check->start([&](const CheckResult& r) {
            ++calls;
            got = r;
        });
        // start must never call back before returning, even on an immediate failure.
        EXPECT_FALSE(got) << "called back from inside start()";
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!got && std::chrono::steady_clock::now() < deadline) rig->io.run_one_for(std::chrono::milliseconds(50));
        rig->io.run_for(std::chrono::milliseconds(20));  // a second call would come now
        EXPECT_EQ(calls, 1);
        // Status -1 matches no case, so a missing result also fails the case's status check.
        if (!got) return CheckResult{CheckFailure::ok, -1, "no result within 30 s", 0};
        return *got;
    }

    struct Case {
        const char* name;
        std::string url;
        Proxy proxy;
        std::string dialled;
        Tweak tweak;
        CheckFailure failure;
        int status;
        const char* detail;  // a part of it
    };

    static void runCases(const std::vector<Case>& cases) {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            CheckResult r = run(config(c.url, c.tweak), c.proxy, c.dialled);
            EXPECT_STREQ(checkFailureName(r.failure), checkFailureName(c.failure)) << r.detail;
            EXPECT_EQ(r.status, c.status) << r.detail;
            // detail is searched as a substring, so an empty expected detail matches anything.
            EXPECT_NE(r.detail.find(c.detail), std::string::npos) << r.detail;
            EXPECT_GE(r.seconds, 0);
        }
    }

    // Points the check at the address and port where that Tinyproxy listens.
    static Proxy at(const Tinyproxy& p) { return {p.ip(), p.port()}; }

    static Rig* rig;
};

Rig* ProxyCheckTest::rig = nullptr;

// Without expectIp the body need not hold the dialled address.
const Tweak kNoIp = [](CheckConfig& c) { c.expectIp = false; };
const Tweak kCredentials = [](CheckConfig& c) {
    c.user = "crawler";
    c.password = "secret";
};

TEST_F(ProxyCheckTest, HttpThroughTinyproxy) {
    const Proxy plain = at(rig->plain), other = at(rig->other), auth = at(rig->auth);
    // dialled is the address the proxy should exit from, and unless expectIp is off the body must
    // hold it. From the cases, bodies over 65536 bytes fail as a response error that quotes the
    // Content-Length. The proxy answers 407 without credentials and 401 with a wrong password.
    runCases({
        {"passes", httpUrl("/ip"), plain, "127.77.0.1", nullptr, CheckFailure::ok, 200, ""},
        {"an answer that ends at close", httpUrl("/eof"), plain, "127.77.0.1", nullptr, CheckFailure::ok, 200, ""},
        {"a chunked answer", httpUrl("/chunked"), plain, "127.77.0.1", nullptr, CheckFailure::ok, 200, ""},
        {"wrong status", httpUrl("/status/503"), plain, "127.77.0.1", nullptr, CheckFailure::status, 503,
         "status 503, expected 200"},
        {"the status asked for", httpUrl("/status/202"), plain, "127.77.0.1",
         [](CheckConfig& c) { c.expectStatus = 202; }, CheckFailure::ok, 202, ""},
        {"exits from another address", httpUrl("/ip"), other, "127.77.0.2", nullptr, CheckFailure::body, 200,
         "the body does not hold 127.77.0.2: \"127.77.0.3\\x0A\""},
        {"another address, but expect_ip off", httpUrl("/ip"), other, "127.77.0.2", kNoIp, CheckFailure::ok, 200, ""},
        {"a body too large to read", httpUrl("/big"), plain, "127.77.0.1", nullptr, CheckFailure::response, 200,
         "a body over 65536 bytes (Content-Length 100011)"},
        {"credentials asked for and given", httpUrl("/ip"), auth, "127.77.0.4", kCredentials, CheckFailure::ok, 200,
         ""},
        {"credentials asked for, none given", httpUrl("/ip"), auth, "127.77.0.4", nullptr, CheckFailure::status, 407,
         "status 407, expected 200"},
        {"wrong password (tinyproxy answers 401)", httpUrl("/ip"), auth, "127.77.0.4",
         [](CheckConfig& c) {
             c.user = "crawler";
             c.password = "wrong";
         },
         CheckFailure::status, 401, "status 401"},
    });
}

TEST_F(ProxyCheckTest, HttpsThroughConnect) {
    const Proxy plain = at(rig->plain), other = at(rig->other), auth = at(rig->auth);
    // Trusts the tests' CA, which the passing HTTPS cases need.
    const Tweak ca = [](CheckConfig& c) { c.caFile = checkrig::dataPath("check-ca.pem"); };
    const Tweak caAndCredentials = [&](CheckConfig& c) {
        ca(c);
        kCredentials(c);
    };
    // Only the heads recorded from here on are checked below, not those of earlier tests.
    const std::size_t headsBefore = rig->echoTls.heads.size();
    // Inside the tunnel the status and body checks are those of plain HTTP. A refused CONNECT is
    // reported with the proxy's status, 407 or 403, and TLS failures are reported with status 0.
    runCases({
        {"passes with the tests' CA", httpsUrl("/ip"), plain, "127.77.0.1", ca, CheckFailure::ok, 200, ""},
        {"wrong status inside the tunnel", httpsUrl("/status/502"), plain, "127.77.0.1", ca, CheckFailure::status,
         502, "status 502, expected 200"},
        {"exits from another address", httpsUrl("/ip"), other, "127.77.0.2", ca, CheckFailure::body, 200,
         "does not hold 127.77.0.2"},
        {"credentials on CONNECT", httpsUrl("/ip"), auth, "127.77.0.4", caAndCredentials, CheckFailure::ok, 200, ""},
        {"CONNECT without credentials", httpsUrl("/ip"), auth, "127.77.0.4", ca, CheckFailure::status, 407,
         "the proxy answered 407"},
        {"a certificate no CA of the system signed", httpsUrl("/ip"), plain, "127.77.0.1", nullptr, CheckFailure::tls,
         0, "unable to get local issuer certificate"},
        {"a certificate for another host", httpsUrl("/ip", "127.0.0.2"), plain, "127.77.0.1", ca, CheckFailure::tls,
         0, "the certificate is not for 127.0.0.2"},
        {"a port the proxy does not CONNECT to", "https://127.0.0.1:" + std::to_string(rig->echo.port()) + "/ip",
         other, "127.77.0.2", ca, CheckFailure::status, 403, "to CONNECT 127.0.0.1:"},
    });
    // What the origin read inside the tunnels: origin-form, and the proxy's
    // credentials never.
    ASSERT_GT(rig->echoTls.heads.size(), headsBefore);
    // The request inside the tunnel must be origin-form, starting "GET /", and must carry no
    // Proxy-Authorization, even when CONNECT did.
    for (std::size_t i = headsBefore; i < rig->echoTls.heads.size(); ++i) {
        const std::string& head = rig->echoTls.heads[i];
        EXPECT_EQ(head.rfind("GET /", 0), 0u) << head;
        EXPECT_EQ(head.find("Proxy-Authorization"), std::string::npos) << head;
    }
}

TEST_F(ProxyCheckTest, BrokenProxies) {
    asio::io_context& io = rig->io;
    FakeProxy silent(io, "127.77.0.5", "", true);
    FakeProxy notHttp(io, "127.77.0.5", "SSH-2.0-OpenSSH_9.2\r\n\r\n");
    FakeProxy cut(io, "127.77.0.5", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n127.77");
    FakeProxy headless(io, "127.77.0.5", "HTTP/1.1 200 OK\r\nContent-Le");
    // 99999999999999 is refused from the header alone, with status 200 already read.
    FakeProxy huge(io, "127.77.0.5", "HTTP/1.1 200 OK\r\nContent-Length: 99999999999999\r\n\r\n127.77.0.5");
    // With no length the body runs until close; 70000 bytes pass the 65536 limit.
    FakeProxy endless(io, "127.77.0.5", "HTTP/1.0 200 OK\r\n\r\n" + std::string(70000, 'x'));
    FakeProxy untilClose(io, "127.77.0.5", "HTTP/1.0 200 OK\r\n\r\n127.77.0.5\n");
    FakeProxy tunnelGarbage(io, "127.77.0.5", "HTTP/1.1 200 Connection established\r\n\r\nhello");
    // A free port, so connecting to it is refused.
    const std::uint16_t unused = checkrig::freePort("127.77.0.5");
    const Tweak quick = [](CheckConfig& c) { c.timeout = 1; };
    const Tweak quickTls = [](CheckConfig& c) {
        c.timeout = 1;
        c.caFile = checkrig::dataPath("check-ca.pem");
    };
    auto proxy = [](const FakeProxy& p) { return Proxy{"127.77.0.5", p.port()}; };
    const std::string ip = "127.77.0.5";
    // status is what was read before the failure: 0 when no status line came, and 200 for the size
    // and tunnel cases.
    runCases({
        {"nothing listens", httpUrl("/ip"), {ip, unused}, ip, nullptr, CheckFailure::connect, 0,
         "Connection refused"},
        {"accepts and never answers", httpUrl("/ip"), proxy(silent), ip, quick, CheckFailure::timeout, 0,
         "nothing within 1 s, waiting for the answer"},
        {"never answers CONNECT", httpsUrl("/ip"), proxy(silent), ip, quickTls, CheckFailure::timeout, 0,
         "waiting for the proxy's answer to CONNECT"},
        {"not HTTP", httpUrl("/ip"), proxy(notHttp), ip, nullptr, CheckFailure::response, 0, "not an HTTP answer"},
        {"closed inside the body", httpUrl("/ip"), proxy(cut), ip, nullptr, CheckFailure::response, 0,
         "closed before the end of the answer"},
        {"closed inside the header", httpUrl("/ip"), proxy(headless), ip, nullptr, CheckFailure::response, 0,
         "closed before the end of the answer"},
        {"a length no body may have", httpUrl("/ip"), proxy(huge), ip, nullptr, CheckFailure::response, 200,
         "a body over 65536 bytes (Content-Length 99999999999999)"},
        {"a body without length past the limit", httpUrl("/ip"), proxy(endless), ip, nullptr,
         CheckFailure::response, 200, "a body over 65536 bytes"},
        {"a body that ends at close", httpUrl("/ip"), proxy(untilClose), ip, nullptr, CheckFailure::ok, 200, ""},
        {"bytes after the CONNECT answer", httpsUrl("/ip"), proxy(tunnelGarbage), ip, quickTls,
         CheckFailure::response, 200, "bytes after the proxy's answer to CONNECT"},
        {"not an IPv4 literal", httpUrl("/ip"), {"proxy.example", 3128}, ip, nullptr, CheckFailure::connect, 0,
         "bad proxy address"},
    });
}

TEST_F(ProxyCheckTest, TimeoutBoundsTheWholeCheck) {
    FakeProxy silent(rig->io, "127.77.0.5", "", true);
    CheckResult r = run(config(httpUrl("/ip"), [](CheckConfig& c) { c.timeout = 1.5; }),
                        {"127.77.0.5", silent.port()}, "127.77.0.5");
    EXPECT_EQ(r.failure, CheckFailure::timeout);
    // The time-out covers the whole check: 1.5 s must give at least 1.4 s of run time.
    EXPECT_GE(r.seconds, 1.4);
    EXPECT_LT(r.seconds, 5) << "a loaded machine may be late, never this late";
}

TEST_F(ProxyCheckTest, CancelledNeverCallsBackAndIsReleased) {
    FakeProxy silent(rig->io, "127.77.0.5", "", true);
    int calls = 0;
    std::weak_ptr<ProxyCheck> watch;
    {
        // No TLS context, as the URL is plain HTTP.
        auto check = ProxyCheck::create(rig->io, config(httpUrl("/ip"), [](CheckConfig& c) { c.timeout = 1; }), nullptr,
                                        "127.77.0.5", silent.port(), "127.77.0.5");
        watch = check;
        check->start([&](const CheckResult&) { ++calls; });
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        // Waits until the fake proxy holds the connection, so cancel meets a check in flight.
        while (silent.held() == 0 && std::chrono::steady_clock::now() < until)
            rig->io.run_one_for(std::chrono::milliseconds(20));
        ASSERT_EQ(silent.held(), 1u) << "connected";
        check->cancel();
        // A second cancel must do nothing.
        check->cancel();
    }
    rig->io.run_for(std::chrono::milliseconds(1500));  // past its time-out
    EXPECT_EQ(calls, 0);
    EXPECT_TRUE(watch.expired()) << "nothing holds a cancelled check once its handlers ran";
}

// A ca_file that is not a certificate gives an error that carries the config line, here 7, and a
// message starting with ca_file and the quoted path; no context is made.
TEST(CheckTls, CaFileThatIsNoCertificate) {
    CheckConfig c;
    c.caFile = checkrig::dataPath("make-check-certs.sh");
    c.caFileLine = 7;
    CheckTls tls = makeCheckTls(c);
    ASSERT_TRUE(tls.error);
    EXPECT_FALSE(tls.context);
    EXPECT_EQ(tls.error->line, 7);
    EXPECT_EQ(tls.error->message.rfind("ca_file \"" + c.caFile + "\": ", 0), 0u) << tls.error->message;

    // The tests' CA file yields a context.
    c.caFile = checkrig::dataPath("check-ca.pem");
    EXPECT_TRUE(makeCheckTls(c).context);
}

}  // namespace
