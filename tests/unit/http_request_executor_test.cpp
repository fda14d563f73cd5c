/*
 * Runs webRequest against RecordingInternet, a fake of the WinINet interface that logs each call
 * as one text line. The tests check the exact call order, the arguments, the returned body and the
 * caller's output fields. The fake hands out the addresses of three private ints as the internet,
 * connection and request handles, so the log can name each handle. Its switches make a chosen step
 * fail, cut reads short or misstate the header size. Every test builds a fresh fake, because the
 * read and query counters live in it.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "http/web_request.h"

namespace dial {
namespace {

// Records every WinINet call with its arguments; handles are named so the
// closing order reads plainly.
class RecordingInternet : public WinInetApi {
public:
    // One entry per interface call, in call order; tests compare the list whole, slice it or
    // filter it.
    std::vector<std::string> calls;
    bool failOpen = false, failConnect = false, failRequest = false;
    bool failSendEx = false;
    std::string responseBody;
    // reads_ counts every readFile call. With SIZE_MAX no read fails; with 1 the first read goes
    // through and the second fails.
    std::size_t failReadAfter = SIZE_MAX;  // reads that succeed before one fails
    std::string responseHeaders = "HTTP/1.1 200 OK\r\n\r\n";
    bool failHeaderQuery = false;
    bool headersGrowOnRetry = false;  // asks for more than it then delivers into
    // Every chunk passed to writeFile, appended in order, so a test can compare it byte for byte
    // with the body it sent.
    std::string written;

    // Logs the agent, open type and proxy text joined by " | ", and fails by returning null when
    // failOpen is set.
    InternetHandle openInternet(const std::string& agent, std::uint32_t openType,
                                const std::string& proxyText) override {
        calls.push_back("open " + agent + " | " + std::to_string(openType) + " | " + proxyText);
        return failOpen ? nullptr : &internet_;
    }
    InternetHandle connect(InternetHandle internet, const std::string& host, int port) override {
        calls.push_back("connect " + name(internet) + " " + host + " " + std::to_string(port));
        return failConnect ? nullptr : &connection_;
    }
    InternetHandle openRequest(InternetHandle connection, const std::string& method,
                               const std::string& path, std::uint32_t flags) override {
        char hex[16];
        std::snprintf(hex, sizeof hex, "%08X", static_cast<unsigned>(flags));
        calls.push_back("request " + name(connection) + " " + method + " " + path + " " + hex);
        return failRequest ? nullptr : &request_;
    }
    bool setSecurityFlags(InternetHandle request, std::uint32_t flags) override {
        calls.push_back("security " + name(request) + " " + std::to_string(flags));
        return true;
    }
    bool sendRequest(InternetHandle request, const std::string& headers) override {
        calls.push_back("send " + name(request) + " [" + headers + "]");
        return true;
    }
    bool sendRequestEx(InternetHandle request, const std::string& headers,
                       std::uint32_t bodyLength) override {
        calls.push_back("sendEx " + name(request) + " [" + headers + "] " +
                        std::to_string(bodyLength));
        return !failSendEx;
    }
    bool writeFile(InternetHandle request, std::string_view chunk) override {
        calls.push_back("write " + name(request) + " " + std::to_string(chunk.size()));
        written += chunk;
        return true;
    }
    bool endRequest(InternetHandle request) override {
        calls.push_back("end " + name(request));
        return true;
    }
    // Copies up to size bytes from readOffset_ and returns true. Once the body is used up it
    // returns true with zero bytes, which the executor takes as the end of the body; past
    // failReadAfter it returns false with zero bytes instead.
    bool readFile(InternetHandle request, char* buffer, std::uint32_t size,
                  std::uint32_t& bytesRead) override {
        calls.push_back("read " + name(request) + " " + std::to_string(size));
        bytesRead = 0;
        if (reads_++ >= failReadAfter) return false;
        const std::size_t count = std::min<std::size_t>(size, responseBody.size() - readOffset_);
        std::memcpy(buffer, responseBody.data() + readOffset_, count);
        readOffset_ += count;
        bytesRead = static_cast<std::uint32_t>(count);
        return true;
    }
    // On entry, length is the caller's buffer size. If that is less than the block plus its NUL,
    // length is set to that need and bufferTooSmall is returned; on success, length becomes the
    // block size without the NUL.
    QueryResult queryRawHeaders(InternetHandle request, char* buffer,
                                std::uint32_t& length) override {
        calls.push_back("headers " + name(request) + " " + std::to_string(length));
        if (failHeaderQuery) return QueryResult::failed;
        ++queries_;
        // With headersGrowOnRetry, each query needs 100 more bytes per query made so far. For a
        // block of n bytes the first query reports n + 101, so the retry at n + 101 meets a need
        // of n + 201 and falls short again.
        const std::size_t needed =
            responseHeaders.size() + 1 + (headersGrowOnRetry ? 100 * queries_ : 0);
        // A 4999-byte block needs 5000 and fits the first 5000-byte query; a 5000-byte block needs
        // 5001 and forces a retry.
        if (length < needed) {
            length = static_cast<std::uint32_t>(needed);
            return QueryResult::bufferTooSmall;
        }
        std::memcpy(buffer, responseHeaders.c_str(), responseHeaders.size() + 1);
        length = static_cast<std::uint32_t>(responseHeaders.size());
        return QueryResult::ok;
    }
    void close(InternetHandle handle) override { calls.push_back("close " + name(handle)); }

private:
    std::string name(InternetHandle handle) const {
        if (handle == &internet_) return "internet";
        if (handle == &connection_) return "connection";
        if (handle == &request_) return "request";
        return "unknown";
    }
    int internet_ = 0, connection_ = 0, request_ = 0;
    std::size_t reads_ = 0;
    std::size_t queries_ = 0;
    std::size_t readOffset_ = 0;
};

// The close order that ends every run which got all three handles: request first, then connection,
// then internet.
const std::vector<std::string> kClosing = {"close request", "close connection",
                                           "close internet"};

std::vector<std::string> joined(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The URL's host, port and path go to connect and openRequest. The defaults send Accept, a Referer
// holding the full URL, and Accept-Language, joined by CRLF with no trailing CRLF. The first read
// returns "body" and the second returns no bytes, which ends the loop. Headers are queried only
// after the body is read.
TEST(RequestExecutor, GetCallSequence) {
    RecordingInternet net;
    net.responseBody = "body";
    WebRequestParams params;
    params.url = "http://127.0.0.1:8081/plug/Node/Node_Log.asp?jd=15";
    EXPECT_EQ(webRequest(params, net), "body");
    EXPECT_EQ(net.calls,
              joined({"open Mozilla/4.0 (compatible; MSIE 9.0; Windows NT 6.1) | 1 | ",
                      "connect internet 127.0.0.1 8081",
                      "request connection GET /plug/Node/Node_Log.asp?jd=15 80004010",
                      "security request 127872",
                      "send request [Accept: */*\r\nReferer: "
                      "http://127.0.0.1:8081/plug/Node/Node_Log.asp?jd=15\r\n"
                      "Accept-Language: zh-cn]",
                      "read request 1024", "read request 1024", "headers request 5000"},
                     kClosing));
}

// Method 1 sends through sendRequestEx with the body length, then one write, then endRequest. The
// https URL gives port 443, and the proxy makes the open type 3 with the proxy text left bare.
// With defaults off the header text is empty, so no form Content-Type is added either.
TEST(RequestExecutor, PostCallSequence) {
    RecordingInternet net;
    WebRequestParams params;
    params.url = "https://h.cn/form";
    params.method = 1;
    params.bodyText = "a=1&b=2";
    params.addDefaultHeaders = false;
    params.proxy = "127.0.0.1:3128";
    EXPECT_EQ(webRequest(params, net), "");
    EXPECT_EQ(net.calls,
              joined({"open Mozilla/4.0 (compatible; MSIE 9.0; Windows NT 6.1) | 3 | "
                      "127.0.0.1:3128",
                      "connect internet h.cn 443", "request connection POST /form 80800010",
                      "security request 127872", "sendEx request [] 7", "write request 7",
                      "end request", "read request 1024", "headers request 5000"},
                     kClosing));
    EXPECT_EQ(net.written, "a=1&b=2");
    EXPECT_EQ(params.bodyBytes, "a=1&b=2") << "the caller's bodyBytes receives the text's bytes";
}

// Writes come in chunkSize pieces, with the last piece holding the remainder: 2621440 = 2 ×
// 1048576 + 524288. An empty body still calls sendEx with length 0 and endRequest, with no write
// between them.
TEST(RequestExecutor, BodyGoesOutInChunks) {
    struct {
        const char* name;
        std::size_t bodySize;
        std::size_t chunkSize;
        std::vector<std::size_t> writes;
    } cases[] = {
        {"2.5 MiB", 2621440, 1048576, {1048576, 1048576, 524288}},
        {"exactly one chunk", 1048576, 1048576, {1048576}},
        {"smaller chunks", 10, 4, {4, 4, 2}},
        {"empty body", 0, 1048576, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingInternet net;
        WebRequestParams params;
        params.url = "http://node/";
        params.method = 3;
        params.sendChunkSize = c.chunkSize;
        for (std::size_t i = 0; i < c.bodySize; ++i)
            params.bodyBytes.push_back(static_cast<char>(i * 7 + i / 251));
        webRequest(params, net);

        std::vector<std::string> expected = {"sendEx request [Accept: */*\r\nReferer: "
                                             "http://node/\r\nAccept-Language: zh-cn] " +
                                             std::to_string(c.bodySize)};
        for (std::size_t size : c.writes) expected.push_back("write request " + std::to_string(size));
        expected.push_back("end request");
        // The log is searched for the sendEx entry and the window that follows is compared
        // exactly, so the writes must sit between sendEx and endRequest.
        const auto first = std::find(net.calls.begin(), net.calls.end(), expected[0]);
        ASSERT_NE(first, net.calls.end());
        EXPECT_EQ(std::vector<std::string>(first, first + expected.size()), expected);
        // EXPECT_TRUE on == keeps a failure from printing the megabyte-sized strings.
        EXPECT_TRUE(net.written == params.bodyBytes);
    }
}

// When sendRequestEx fails, no write or endRequest follows. The executor still reads, queries the
// headers and closes all three handles.
TEST(RequestExecutor, FailedSendExWritesNothingAndStillReads) {
    RecordingInternet net;
    net.failSendEx = true;
    WebRequestParams params;
    params.url = "http://node/";
    params.method = 5;
    params.bodyText = "x";
    params.addDefaultHeaders = false;
    webRequest(params, net);
    EXPECT_EQ(net.calls,
              joined({"open Mozilla/4.0 (compatible; MSIE 9.0; Windows NT 6.1) | 1 | ",
                      "connect internet node 80", "request connection DELETE / 80004010",
                      "security request 127872", "sendEx request [] 1", "read request 1024",
                      "headers request 5000"},
                     kClosing));
}

// Only the handles already obtained are closed, innermost first, and a failed open closes nothing.
// Nothing is read and no output changes. bodyBytes stays empty, so bodyText is copied only once a
// request handle exists. The POST flags include 0x80000 here because cookies were supplied.
TEST(RequestExecutor, EarlyFailuresCloseWhatWasOpened) {
    struct {
        const char* name;
        bool failOpen, failConnect, failRequest;
        std::vector<std::string> calls;
    } cases[] = {
        {"no internet handle", true, false, false,
         {"open Mozilla/4.0 (compatible; MSIE 9.0; Windows NT 6.1) | 1 | "}},
        {"no connection", false, true, false,
         {"open Mozilla/4.0 (compatible; MSIE 9.0; Windows NT 6.1) | 1 | ",
          "connect internet node 80", "close internet"}},
        {"no request", false, false, true,
         {"open Mozilla/4.0 (compatible; MSIE 9.0; Windows NT 6.1) | 1 | ",
          "connect internet node 80", "request connection POST / 80084010", "close connection",
          "close internet"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingInternet net;
        net.failOpen = c.failOpen;
        net.failConnect = c.failConnect;
        net.failRequest = c.failRequest;
        net.responseBody = "unused";
        WebRequestParams params;
        params.url = "http://node/";
        params.method = 1;
        params.bodyText = "text";
        params.cookies = "a=1";
        std::string returnedCookies = "old cookies", returnedHeaders = "old headers";
        params.returnedCookies = &returnedCookies;
        params.returnedHeaders = &returnedHeaders;

        EXPECT_EQ(webRequest(params, net), "");
        EXPECT_EQ(net.calls, c.calls);
        EXPECT_EQ(params.cookies, "a=1");
        EXPECT_EQ(params.bodyBytes, "");
        EXPECT_EQ(returnedCookies, "old cookies");
        EXPECT_EQ(returnedHeaders, "old headers");
    }
}

// A 2500-byte body arrives in reads of 1024, 1024 and 452 bytes, and a fourth read of zero bytes
// ends the loop. With failReadAfter at 1 the second read fails, reading stops, and only the first
// 1024 bytes come back.
TEST(RequestExecutor, ReadsUntilEmptyOrFailedRead) {
    // The bytes cycle through 0 to 255, NULs included, so the body must be handled as bytes rather
    // than as a C string.
    std::string body(2500, '\0');
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i % 256);
    {
        RecordingInternet net;
        net.responseBody = body;
        WebRequestParams params;
        params.url = "http://node/";
        EXPECT_TRUE(webRequest(params, net) == body);
        EXPECT_EQ(std::count(net.calls.begin(), net.calls.end(), "read request 1024"), 4);
    }
    {
        RecordingInternet net;
        net.responseBody = body;
        net.failReadAfter = 1;
        WebRequestParams params;
        params.url = "http://node/";
        EXPECT_TRUE(webRequest(params, net) == body.substr(0, 1024));
        EXPECT_EQ(std::count(net.calls.begin(), net.calls.end(), "read request 1024"), 2);
    }
}

// The first query offers 5000 bytes, and a too-small answer leads to one retry at the size the
// fake names. A second too-small answer, or a failed query, sets returnedHeaders to empty,
// replacing "before".
TEST(RequestExecutor, ReturnedHeaders) {
    const std::string big = "HTTP/1.1 200 OK\r\nX-Big: " + std::string(6000, 'x') + "\r\n\r\n";
    struct {
        const char* name;
        std::string headers;
        bool fail;
        bool grow;
        std::string expected;
        std::vector<std::string> queries;
    } cases[] = {
        {"fits", "HTTP/1.1 200 OK\r\nA: 1\r\n\r\n", false, false,
         "HTTP/1.1 200 OK\r\nA: 1\r\n\r\n", {"headers request 5000"}},
        {"4999 bytes fit", std::string(4999, 'h'), false, false, std::string(4999, 'h'),
         {"headers request 5000"}},
        // Longer blocks are asked for again at the size the platform names.
        {"5000 bytes", std::string(5000, 'h'), false, false, std::string(5000, 'h'),
         {"headers request 5000", "headers request 5001"}},
        {"block over 5000", big, false, false, big,
         {"headers request 5000", "headers request " + std::to_string(big.size() + 1)}},
        {"still too small", big, false, true, "",
         {"headers request 5000", "headers request " + std::to_string(big.size() + 101)}},
        {"query fails", "HTTP/1.1 200 OK\r\n\r\n", true, false, "", {"headers request 5000"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingInternet net;
        net.responseHeaders = c.headers;
        net.failHeaderQuery = c.fail;
        net.headersGrowOnRetry = c.grow;
        std::string returnedHeaders = "before";
        WebRequestParams params;
        params.url = "http://node/";
        params.returnedHeaders = &returnedHeaders;
        webRequest(params, net);
        EXPECT_EQ(returnedHeaders, c.expected);
        std::vector<std::string> queries;
        for (const auto& call : net.calls)
            if (call.rfind("headers ", 0) == 0) queries.push_back(call);
        EXPECT_EQ(queries, c.queries);
        // The three closes still come last in every case, failures included.
        EXPECT_EQ(std::vector<std::string>(net.calls.end() - 3, net.calls.end()), kClosing);
    }
}

// Set-Cookie lines of any case are collected as "a=1; b=2; old=deleted". With cookies supplied and
// merging on, both params.cookies and the returned text get the merge. For "old=0; b=1; z=9" that
// gives a=1 and b=2, drops old as deleted, then keeps z=9. With merging off, the cookies stay and
// the returned text is the raw collection. An empty string counts as supplied.
TEST(RequestExecutor, CookieStep) {
    const std::string headers =
        "HTTP/1.1 200 OK\r\nSet-Cookie: a=1; path=/\r\nset-cookie: b=2\r\n"
        "Set-Cookie: old=deleted; expires=Thu, 01 Jan 1970 00:00:00 GMT\r\n\r\n";
    struct {
        const char* name;
        std::optional<std::string> cookies;
        bool autoMerge;
        std::optional<std::string> cookiesAfter;
        std::string returned;
    } cases[] = {
        {"merged into both", "old=0; b=1; z=9", true, "a=1; b=2; z=9", "a=1; b=2; z=9"},
        {"merge off", "old=0; z=9", false, "old=0; z=9", "a=1; b=2; old=deleted"},
        {"not supplied", std::nullopt, true, std::nullopt, "a=1; b=2; old=deleted"},
        {"supplied empty still merges", "", true, "a=1; b=2", "a=1; b=2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RecordingInternet net;
        net.responseHeaders = headers;
        std::string returned;
        WebRequestParams params;
        params.url = "http://node/";
        params.cookies = c.cookies;
        params.autoMergeCookies = c.autoMerge;
        params.returnedCookies = &returned;
        webRequest(params, net);
        EXPECT_EQ(params.cookies, c.cookiesAfter);
        EXPECT_EQ(returned, c.returned);
    }
}

// With no returned-text pointers set, the body still comes back and the Set-Cookie value is still
// merged into params.cookies.
TEST(RequestExecutor, OmittedOutputsAreDropped) {
    RecordingInternet net;
    net.responseHeaders = "HTTP/1.1 200 OK\r\nSet-Cookie: a=1\r\n\r\n";
    net.responseBody = "ok";
    WebRequestParams params;
    params.url = "http://node/";
    params.cookies = "b=2";
    EXPECT_EQ(webRequest(params, net), "ok");
    EXPECT_EQ(params.cookies, "a=1; b=2");
}

}  // namespace
}  // namespace dial
