// One HTTP(S) request through the platform's internet client library.
//
// The request is first planned from its parameters (pure), then carried out
// through WinInetApi, which the Windows build binds to WinINet itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "text/text.h"

namespace dial {

constexpr std::size_t kDefaultSendChunkSize = 1048576;

struct WebRequestParams {
    std::string url;
    int method = 0;  // index into GET POST HEAD PUT OPTIONS DELETE TRACE CONNECT PATCH
    std::string bodyText;
    // Supplied (even empty) switches the platform's own cookies off; after a
    // merge it holds the merged text.
    std::optional<std::string> cookies;
    std::string extraHeaders;
    bool noRedirect = false;
    // Used instead of bodyText when not empty; receives the body that was sent.
    ByteBuffer bodyBytes;
    std::string proxy;  // empty: direct connection
    bool autoMergeCookies = true;
    bool addDefaultHeaders = true;
    bool normalizeHeaders = true;
    bool useSocks = false;
    std::size_t sendChunkSize = kDefaultSendChunkSize;
    // Written when not null.
    std::string* returnedCookies = nullptr;
    std::string* returnedHeaders = nullptr;
};

// WinINet's values, mirrored so that the request can be planned and tested
// without the platform; wininet_win32.cpp pins each to the SDK's.
namespace wininet {
constexpr std::uint32_t kOpenTypeDirect = 1;
constexpr std::uint32_t kOpenTypeProxy = 3;
constexpr std::uint32_t kFlagReload = 0x80000000;
constexpr std::uint32_t kFlagNeedFile = 0x00000010;
constexpr std::uint32_t kFlagNoCookies = 0x00080000;
constexpr std::uint32_t kFlagNoAutoRedirect = 0x00200000;
constexpr std::uint32_t kFlagSecure = 0x00800000;
constexpr std::uint32_t kFlagIgnoreRedirectToHttps = 0x00004000;
constexpr std::uint32_t kSecurityIgnoreRevocation = 0x00000080;
constexpr std::uint32_t kSecurityIgnoreUnknownCa = 0x00000100;
constexpr std::uint32_t kSecurityIgnoreWrongUsage = 0x00000200;
constexpr std::uint32_t kSecurityIgnoreCertCnInvalid = 0x00001000;
constexpr std::uint32_t kSecurityIgnoreCertDateInvalid = 0x00002000;
constexpr std::uint32_t kSecurityIgnoreRedirectToHttps = 0x00004000;
constexpr std::uint32_t kSecurityIgnoreRedirectToHttp = 0x00008000;
constexpr std::uint32_t kSecurityIgnoreWeakSignature = 0x00010000;
// Set on every request (127872): no certificate problem stops a secure one.
constexpr std::uint32_t kSecurityFlags =
    kSecurityIgnoreRevocation | kSecurityIgnoreUnknownCa | kSecurityIgnoreWrongUsage |
    kSecurityIgnoreCertCnInvalid | kSecurityIgnoreCertDateInvalid |
    kSecurityIgnoreRedirectToHttps | kSecurityIgnoreRedirectToHttp | kSecurityIgnoreWeakSignature;
constexpr std::size_t kReadSize = 1024;
constexpr std::size_t kHeaderBufferSize = 5000;
}  // namespace wininet

constexpr std::string_view kDefaultUserAgent =
    "Mozilla/4.0 (compatible; MSIE 9.0; Windows NT 6.1)";

struct RequestPlan {
    int method = 0;  // clamped to 0..8
    std::string methodText;
    bool secure = false;
    std::string agent;
    std::uint32_t openType = wininet::kOpenTypeDirect;
    std::string proxyText;  // empty for a direct connection
    std::string host;
    int port = 80;
    std::string path;
    std::uint32_t requestFlags = 0;
    std::string headers;
    ByteBuffer body;  // what a method other than GET sends
    std::size_t chunkSize = kDefaultSendChunkSize;
};

RequestPlan makeRequestPlan(const WebRequestParams& params);

using InternetHandle = void*;

// The WinINet calls the request makes, one method per function. Handles are
// null on failure.
class WinInetApi {
public:
    enum class QueryResult { ok, bufferTooSmall, failed };

    virtual ~WinInetApi() = default;
    // InternetOpenA; direct: null proxy and bypass; proxy: the text and "".
    virtual InternetHandle openInternet(const std::string& agent,
                                        std::uint32_t openType,
                                        const std::string& proxyText) = 0;
    // InternetConnectA with INTERNET_SERVICE_HTTP.
    virtual InternetHandle connect(InternetHandle internet,
                                   const std::string& host, int port) = 0;
    // HttpOpenRequestA with "HTTP/1.1", no referrer and no accept types.
    virtual InternetHandle openRequest(InternetHandle connection,
                                       const std::string& method,
                                       const std::string& path,
                                       std::uint32_t flags) = 0;
    // InternetSetOptionA(INTERNET_OPTION_SECURITY_FLAGS).
    virtual bool setSecurityFlags(InternetHandle request, std::uint32_t flags) = 0;
    // HttpSendRequestA without optional data.
    virtual bool sendRequest(InternetHandle request, const std::string& headers) = 0;
    // HttpSendRequestExA with HSR_INITIATE, announcing the body length.
    virtual bool sendRequestEx(InternetHandle request, const std::string& headers,
                               std::uint32_t bodyLength) = 0;
    virtual bool writeFile(InternetHandle request, std::string_view chunk) = 0;
    virtual bool endRequest(InternetHandle request) = 0;
    // InternetReadFile; bytesRead is 0 after a failure.
    virtual bool readFile(InternetHandle request, char* buffer,
                          std::uint32_t size, std::uint32_t& bytesRead) = 0;
    // HttpQueryInfoA(HTTP_QUERY_RAW_HEADERS_CRLF). On bufferTooSmall,
    // `length` is the size the platform asks for.
    virtual QueryResult queryRawHeaders(InternetHandle request, char* buffer,
                                        std::uint32_t& length) = 0;
    virtual void close(InternetHandle handle) = 0;
};

// Carries out the plan: opens, sends, reads, queries the headers, closes
// request, connection and internet handle, then fills in the cookies.
// Writes params.bodyBytes, params.cookies and the returned texts.
ByteBuffer executeRequest(const RequestPlan& plan, WinInetApi& api,
                          WebRequestParams& params);

// The body of the response; empty on any failure.
ByteBuffer webRequest(WebRequestParams& params, WinInetApi& api);

}  // namespace dial
