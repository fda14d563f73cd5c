// webRequest through the real WinINet against servers on the loopback.
#include <gtest/gtest.h>

#include <winsock2.h>
#include <ws2tcpip.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <iostream>
#include <mutex>
#include <thread>

#include "http/header_text.h"
#include "http/wininet_win32.h"
#include "service/node_log_client_win32.h"

namespace dial {
namespace {

// Holds one request as the test server read it, so tests can check the exact lines WinINet put on
// the wire.
struct RecordedRequest {
    std::string head;  // request line and header lines, up to the blank line
    std::string body;

    // Splits the head again on every call. The first element is the request line and the rest are
    // header lines in arrival order.
    TextArray lines() const { return splitText(head, "\r\n"); }
    std::string requestLine() const {
        const TextArray all = lines();
        return all.empty() ? std::string() : all[0];
    }
    // Counts whole-line matches only, so the same header with another value or extra spaces counts
    // zero; tests use it to require a header exactly once.
    long countLine(const std::string& line) const {
        const TextArray all = lines();
        return static_cast<long>(std::count(all.begin(), all.end(), line));
    }
    // Returns the value of the first header whose name matches, ignoring case. The name and colon
    // must be found at position 1, where the search also starts, so a name inside another line's
    // value does not match.
    std::string headerValue(std::string_view name) const {
        for (const std::string& line : lines())
            if (findText(line, std::string(name) + ":", 1, Case::ignore) == 1)
                return headerValueAfterColon(line);
        return {};
    }
};

// Builds a complete response with Content-Length taken from the body and Connection: close. Each
// line in headers must end in CRLF. For example, ("200 OK", "", "ok") gives "HTTP/1.1 200
// OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok".
std::string httpResponse(const std::string& status, const std::string& headers,
                         const std::string& body) {
    return "HTTP/1.1 " + status + "\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n" + headers + "\r\n" + body;
}

// Answers each connection's one request through `handler` and records it.
class LocalHttpServer {
public:
    using Handler = std::function<std::string(const RecordedRequest&)>;

    // Binding to port 0 lets the system pick a free port, which getsockname then reads back. The
    // serving thread starts last, once the listener and port are ready. The address parameter lets
    // a test use another loopback address.
    explicit LocalHttpServer(Handler handler, const char* address = "127.0.0.1")
        : handler_(std::move(handler)) {
        WSADATA data;
        WSAStartup(MAKEWORD(2, 2), &data);
        listener_ = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = inet_addr(address);
        local.sin_port = 0;  // any free port
        bind(listener_, reinterpret_cast<sockaddr*>(&local), sizeof local);
        listen(listener_, 16);
        int length = sizeof local;
        getsockname(listener_, reinterpret_cast<sockaddr*>(&local), &length);
        port_ = ntohs(local.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    // Sets stop_ first, so the serving loop ends within one 20 ms select wait. It joins before
    // closing the listener, because the thread still polls that listener.
    ~LocalHttpServer() {
        stop_ = true;
        thread_.join();
        closesocket(listener_);
        WSACleanup();
    }
    int port() const { return port_; }
    // Returns a copy under the mutex, because the serving thread appends while tests read.
    std::vector<RecordedRequest> requests() {
        std::lock_guard<std::mutex> lock(mutex_);
        return requests_;
    }

private:
    // Polls with a 20 ms select timeout instead of blocking in accept, so stop_ is seen soon after
    // the destructor sets it. Connections are served one after another on this single thread.
    void serve() {
        while (!stop_) {
            fd_set readable;
            FD_ZERO(&readable);
            FD_SET(listener_, &readable);
            timeval wait{0, 20000};
            // A timeout or error, anything other than one ready socket, loops back to the stop
            // check.
            if (select(0, &readable, nullptr, nullptr, &wait) != 1) continue;
            SOCKET client = accept(listener_, nullptr, nullptr);
            if (client == INVALID_SOCKET) continue;
            answer(client);
            closesocket(client);
        }
    }

    void answer(SOCKET client) {
        // The 5000 ms receive timeout keeps a stalled client from holding the only serving thread
        // indefinitely.
        DWORD timeoutMs = 5000;
        setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeoutMs),
                   sizeof timeoutMs);
        std::string received;
        std::size_t headEnd;
        char buffer[65536];
        // Reads until the blank line that ends the head. Bytes already read past it belong to the
        // body.
        while ((headEnd = received.find("\r\n\r\n")) == std::string::npos) {
            const int count = recv(client, buffer, sizeof buffer, 0);
            if (count <= 0) return;  // the client gave up before a full request
            received.append(buffer, count);
        }
        RecordedRequest request;
        request.head = received.substr(0, headEnd);
        request.body = received.substr(headEnd + 4);
        // Content-Length decides how much more body to read. A closed or timed-out connection
        // stops early with whatever arrived.
        const auto bodyLength =
            static_cast<std::size_t>(textToInteger(request.headerValue("Content-Length")));
        while (request.body.size() < bodyLength) {
            const int count = recv(client, buffer, sizeof buffer, 0);
            if (count <= 0) break;
            request.body.append(buffer, count);
        }
        {
            // The request is recorded before the handler runs, under the mutex shared with
            // requests().
            std::lock_guard<std::mutex> lock(mutex_);
            requests_.push_back(request);
        }
        const std::string response = handler_(request);
        for (std::size_t sent = 0; sent < response.size();) {
            const int count = send(client, response.data() + sent,
                                   static_cast<int>(response.size() - sent), 0);
            if (count <= 0) break;
            sent += count;
        }
        // Half-closes the sending side so the client sees the end of the response.
        shutdown(client, SD_SEND);
    }

    Handler handler_;
    SOCKET listener_ = INVALID_SOCKET;
    int port_ = 0;
    // Written by the destructor and read by the serving thread, hence atomic.
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::vector<RecordedRequest> requests_;
    std::thread thread_;
};

// Gives scheme, host and the server's port with no trailing slash; tests append the path.
std::string baseUrl(const LocalHttpServer& server, const char* host = "127.0.0.1") {
    return "http://" + std::string(host) + ":" + std::to_string(server.port());
}

// Drives WinInetNodeLogClient rather than webRequest and checks the sent request header by header.
TEST(WebRequestWinInet, SystemRequestSendsExactlyItsHeaders) {
    LocalHttpServer server([](const RecordedRequest&) {
        // The literal is split after the escape because a hex escape absorbs every hex digit that
        // follows, so joining them would swallow the 1.
        return httpResponse("200 OK", "Content-Type: text/html\r\n", "IP\xA3\xBA" "1.2.3.4");  // IP：
    });
    const std::string url = baseUrl(server) + "/plug/Node/Node_Log.asp?jd=15";
    WinInetNodeLogClient client(kDefaultSendChunkSize);
    EXPECT_EQ(client.get(url), "IP\xA3\xBA" "1.2.3.4");  // IP：

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    const RecordedRequest& request = requests[0];
    // Printing the head lets a failing run show what WinINet actually sent.
    std::cout << "Recorded request:\n" << request.head << "\n";
    EXPECT_EQ(request.requestLine(), "GET /plug/Node/Node_Log.asp?jd=15 HTTP/1.1");
    EXPECT_EQ(request.countLine("Accept: */*"), 1);
    EXPECT_EQ(request.countLine("Referer: " + url), 1);
    EXPECT_EQ(request.countLine("Accept-Language: zh-cn"), 1);
    // One substring search proves the three lines are adjacent and in order, which countLine alone
    // cannot show.
    EXPECT_NE(request.head.find("Accept: */*\r\nReferer: " + url + "\r\nAccept-Language: zh-cn"),
              std::string::npos)
        << "the routine's own lines arrive together and in order";
    EXPECT_EQ(request.headerValue("User-Agent"), std::string(kDefaultUserAgent));
    EXPECT_EQ(request.headerValue("Host"), "127.0.0.1:" + std::to_string(server.port()));
    // Everything else is what WinINet adds by itself.
    const std::vector<std::string> ours = {"accept", "referer", "accept-language"};
    const std::vector<std::string> platforms = {"user-agent", "host", "cache-control",
                                                "pragma", "connection"};
    const TextArray lines = request.lines();
    // Starts at 1 to skip the request line. Each lowercased header name must appear in exactly one
    // of the two lists, so any other header fails.
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const std::string name = toLowerAscii(lines[i].substr(0, lines[i].find(':')));
        SCOPED_TRACE(lines[i]);
        EXPECT_TRUE(std::count(ours.begin(), ours.end(), name) +
                        std::count(platforms.begin(), platforms.end(), name) == 1);
    }
    EXPECT_EQ(request.body, "");
}

TEST(WebRequestWinInet, BodiesArriveWhole) {
    LocalHttpServer server([](const RecordedRequest& request) {
        return httpResponse("200 OK", "", "got " + std::to_string(request.body.size()));
    });
    // Fills 2.5 MiB (2621440 bytes) with (i * 31) ^ (i >> 11), which yields varied bytes beginning
    // with a NUL at i = 0.
    std::string big(2621440, '\0');
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 31) ^ (i >> 11));

    // The cases pair method 1 with a POST request line and 3 with PUT. A non-empty bodyBytes is
    // sent and bodyText ignored, as the 2.5 MiB case shows.
    struct {
        const char* name;
        int method;
        std::string bodyText;
        ByteBuffer bodyBytes;
        std::string requestLine;
        ByteBuffer expected;
    } cases[] = {
        {"post text", 1, "a=1&b=\xD5\xFD", "", "POST /in HTTP/1.1", "a=1&b=\xD5\xFD"},  // 正
        {"put text", 3, "hello", "", "PUT /in HTTP/1.1", "hello"},
        {"post 2.5 MiB", 1, "ignored", big, "POST /in HTTP/1.1", big},
        {"put bytes with NUL", 3, "", std::string("a\0b", 3), "PUT /in HTTP/1.1",
         std::string("a\0b", 3)},
    };
    std::size_t seen = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WebRequestParams params;
        params.url = baseUrl(server) + "/in";
        params.method = c.method;
        params.bodyText = c.bodyText;
        params.bodyBytes = c.bodyBytes;
        // The server answers with the body size it received, so the returned text proves the whole
        // body arrived. Afterwards params.bodyBytes must equal what was sent, even when the body
        // came from bodyText.
        EXPECT_EQ(webRequest(params), "got " + std::to_string(c.expected.size()));
        EXPECT_TRUE(params.bodyBytes == c.expected);

        const auto requests = server.requests();
        // seen grows by one per case, so each call must reach the server exactly once.
        ASSERT_EQ(requests.size(), ++seen);
        const RecordedRequest& request = requests.back();
        EXPECT_EQ(request.requestLine(), c.requestLine);
        EXPECT_EQ(request.headerValue("Content-Length"), std::to_string(c.expected.size()));
        EXPECT_TRUE(request.body == c.expected) << "received " << request.body.size() << " bytes";
        // The form Content-Type is expected only for method 1.
        EXPECT_EQ(request.countLine("Content-Type: application/x-www-form-urlencoded"),
                  c.method == 1 ? 1 : 0);
    }
}

TEST(WebRequestWinInet, SetCookieReturnsAndMerges) {
    // Its own address, so the platform's cookie store for the other tests'
    // host stays untouched.
    LocalHttpServer server(
        [](const RecordedRequest&) {
            return httpResponse("200 OK", "Set-Cookie: a=1; path=/\r\nSet-Cookie: b=2\r\n", "ok");
        },
        "127.0.0.3");
    {
        WebRequestParams params;
        params.url = baseUrl(server, "127.0.0.3") + "/c";
        params.cookies = "b=0; c=3";
        std::string returnedCookies;
        params.returnedCookies = &returnedCookies;
        EXPECT_EQ(webRequest(params), "ok");
        // The response's cookies come first and replace same-named sent ones. Sent "b=0; c=3" plus
        // the response's a=1 and b=2 gives "a=1; b=2; c=3".
        EXPECT_EQ(returnedCookies, "a=1; b=2; c=3");
        EXPECT_EQ(params.cookies, "a=1; b=2; c=3");
        const auto requests = server.requests();
        ASSERT_EQ(requests.size(), 1u);
        // The Cookie line must hold only what was sent; the fresh address leaves the platform
        // store nothing to add.
        EXPECT_EQ(requests[0].countLine("Cookie: b=0; c=3"), 1);
    }
    {
        WebRequestParams params;
        params.url = baseUrl(server, "127.0.0.3") + "/c";
        params.cookies = "z=9";
        // With merging off, returnedCookies holds only the response's cookies, and params.cookies
        // keeps what was sent.
        params.autoMergeCookies = false;
        std::string returnedCookies;
        params.returnedCookies = &returnedCookies;
        webRequest(params);
        EXPECT_EQ(returnedCookies, "a=1; b=2");
        EXPECT_EQ(params.cookies, "z=9");
    }
}

TEST(WebRequestWinInet, RawHeadersReturnedWhateverTheirSize) {
    // Many lines rather than one long one: Wine cuts a single header line
    // at about 4 KiB.
    std::string padding;
    // Builds 60 lines (i from 10 to 69) of 112 bytes each: "X-Pad-NN: ", 100 letters and CRLF,
    // 6720 bytes in all.
    for (int i = 10; i < 70; ++i)
        padding += "X-Pad-" + std::to_string(i) + ": " + std::string(100, 'a' + i % 26) + "\r\n";
    // Captures padding by reference. padding is declared before server, so it outlives the serving
    // thread.
    LocalHttpServer server([&](const RecordedRequest& request) {
        const bool big = request.requestLine().find("/big") != std::string::npos;
        return httpResponse("200 OK", big ? padding : "X-Small: 1\r\n", "");
    });
    struct {
        const char* path;
        std::string lines;
    } cases[] = {{"/small", "X-Small: 1\r\n"}, {"/big", padding}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        WebRequestParams params;
        params.url = baseUrl(server) + c.path;
        std::string headers;
        params.returnedHeaders = &headers;
        // The returned headers must equal the response head byte for byte, status line first and
        // closing blank line included.
        EXPECT_EQ(webRequest(params), "") << "no body, yet the request succeeded";
        EXPECT_EQ(headers, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n" +
                               c.lines + "\r\n");
    }
    // The big case only means something if the padding really exceeds 5000 bytes.
    EXPECT_GT(padding.size(), 5000u);
}

TEST(WebRequestWinInet, NoRedirect) {
    LocalHttpServer server([](const RecordedRequest& request) {
        if (request.requestLine().find("/start") != std::string::npos)
            return httpResponse("302 Found", "Location: /target\r\n", "moved");
        return httpResponse("200 OK", "", "arrived");
    });
    struct {
        bool noRedirect;
        std::string body;
        std::size_t requests;
    } cases[] = {{true, "moved", 1}, {false, "arrived", 2}};
    // The server's request list grows across cases, so before holds the count at the end of the
    // previous case. Following the redirect adds two requests, /start and /target.
    std::size_t before = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.noRedirect ? "noRedirect" : "redirects followed");
        WebRequestParams params;
        params.url = baseUrl(server) + "/start";
        params.noRedirect = c.noRedirect;
        EXPECT_EQ(webRequest(params), c.body);
        const auto requests = server.requests();
        EXPECT_EQ(requests.size() - before, c.requests);
        before = requests.size();
    }
}

// Target and proxy answer with different bodies, so the returned text alone tells which one
// replied.
TEST(WebRequestWinInet, ThroughHttpProxy) {
    LocalHttpServer target([](const RecordedRequest&) { return httpResponse("200 OK", "", "direct"); });
    LocalHttpServer proxy([](const RecordedRequest&) { return httpResponse("200 OK", "", "via proxy"); });
    WebRequestParams params;
    params.url = baseUrl(target) + "/p?q=1";
    params.proxy = "127.0.0.1:" + std::to_string(proxy.port());
    EXPECT_EQ(webRequest(params), "via proxy");
    const auto requests = proxy.requests();
    ASSERT_EQ(requests.size(), 1u);
    // Through the proxy, the request line carries the absolute URL instead of the path.
    EXPECT_EQ(requests[0].requestLine(), "GET " + params.url + " HTTP/1.1");
    EXPECT_EQ(requests[0].countLine("Referer: " + params.url), 1);
    EXPECT_TRUE(target.requests().empty());
}

// Binds to port 0 only to learn a free port, then closes the socket, so connecting there is
// refused instead of timing out.
TEST(WebRequestWinInet, RefusedConnectionGivesEmptyBodyQuickly) {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
    SOCKET probe = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = inet_addr("127.0.0.1");
    bind(probe, reinterpret_cast<sockaddr*>(&local), sizeof local);
    int length = sizeof local;
    getsockname(probe, reinterpret_cast<sockaddr*>(&local), &length);
    closesocket(probe);  // nothing listens on this port now
    WSACleanup();

    WebRequestParams params;
    params.url = "http://127.0.0.1:" + std::to_string(ntohs(local.sin_port)) + "/x";
    params.cookies = "a=1";
    // Both outputs start as "before", so the test can see that webRequest overwrites them.
    std::string returnedHeaders = "before", returnedCookies = "before";
    params.returnedHeaders = &returnedHeaders;
    params.returnedCookies = &returnedCookies;
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(webRequest(params), "");
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_LT(took, std::chrono::seconds(5));
    EXPECT_EQ(returnedHeaders, "") << "a failed header query leaves no blanks behind";
    EXPECT_EQ(returnedCookies, "a=1") << "the sent cookies merged with none";
    EXPECT_EQ(params.cookies, "a=1");
}

}  // namespace
}  // namespace dial
