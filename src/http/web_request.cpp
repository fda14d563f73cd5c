/*
 * Turns WebRequestParams into a RequestPlan and then carries that plan out against a WinInetApi.
 * makeRequestPlan only computes texts and flags. exchange opens the internet, connection and
 * request handles in that order, sends, and reads the body and then the raw headers.
 * executeRequest then pulls the Set-Cookie items out of those headers and, when asked, merges them
 * into the cookies that were sent. ScopedInternetHandle closes every handle that opened before
 * exchange returns.
 */
#include "http/web_request.h"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "http/header_text.h"
#include "http/url_parts.h"

namespace dial {
namespace {

// Indexed by the method number, so the order must match the list at WebRequestParams::method.
constexpr const char* kMethodTexts[] = {"GET",    "POST",  "HEAD",
                                        "PUT",    "OPTIONS", "DELETE",
                                        "TRACE",  "CONNECT", "PATCH"};
constexpr int kMethodGet = 0;
constexpr int kMethodPost = 1;
constexpr std::string_view kLineEnd = "\r\n";

bool contains(std::string_view text, std::string_view needle, Case letters) {
    return findText(text, needle, 1, letters) != -1;
}

std::string agentFrom(const std::string& headers) {
    if (!contains(headers, "User-Agent:", Case::ignore)) return std::string(kDefaultUserAgent);
    // The added CR LF lets a User-Agent on the last line find its end marker. textBetween matches
    // "User-Agent:" in exact case, unlike the check above.
    std::string agent =
        trimSpaces(textBetween(headers + std::string(kLineEnd), "User-Agent:", "\r\n"));
    // Falls back to the value after the first colon of the whole block.
    if (agent.empty()) agent = headerValueAfterColon(headers);
    return agent;
}

void addDefaultHeaders(std::string& h, const std::string& url, int method) {
    // An empty block starts with Accept so that it does not begin with a line end; each later
    // addition brings its own leading CR LF.
    if (h.empty()) h = "Accept: */*";
    if (!contains(h, "Accept:", Case::ignore)) h += "\r\nAccept: */*";
    // The referrer is the full request URL.
    if (!contains(h, "Referer:", Case::ignore)) h += "\r\nReferer: " + url;
    if (!contains(h, "Accept-Language:", Case::ignore)) h += "\r\nAccept-Language: zh-cn";
    if (method == kMethodPost && !contains(h, "Content-Type:", Case::ignore))
        h += "\r\nContent-Type: application/x-www-form-urlencoded";
}

std::string rawHeaders(WinInetApi& api, InternetHandle request) {
    std::string buffer(wininet::kHeaderBufferSize, ' ');
    // A block that does not fit is asked for again at the size the
    // platform names, once.
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto length = static_cast<std::uint32_t>(buffer.size());
        switch (api.queryRawHeaders(request, buffer.data(), length)) {
        case WinInetApi::QueryResult::ok:
            return std::string(upToNul(buffer));
        case WinInetApi::QueryResult::bufferTooSmall:
            // A requested size no larger than the buffer would only ask for the same again, so it
            // counts as a failure.
            if (length <= buffer.size()) return {};
            buffer.assign(length, ' ');
            break;
        case WinInetApi::QueryResult::failed:
            return {};
        }
    }
    // Reached only when the second attempt is also too small.
    return {};
}

void sendBody(WinInetApi& api, InternetHandle request, const RequestPlan& plan) {
    // When the send cannot start, no chunk is written and the request is not ended.
    if (!api.sendRequestEx(request, plan.headers,
                           static_cast<std::uint32_t>(plan.body.size())))
        return;
    // A chunk size of 0 would never advance the offset, so it is raised to 1. A 2.5 MiB body with
    // the default 1 MiB chunk goes out in three writes of 1, 1 and 0.5 MiB; an empty body writes
    // nothing and only ends the request.
    const std::size_t chunk = std::max<std::size_t>(plan.chunkSize, 1);
    for (std::size_t offset = 0; offset < plan.body.size(); offset += chunk)
        api.writeFile(request, std::string_view(plan.body).substr(offset, chunk));
    api.endRequest(request);
}

ByteBuffer readBody(WinInetApi& api, InternetHandle request) {
    ByteBuffer body;
    std::vector<char> buffer(wininet::kReadSize, '\0');
    for (;;) {
        std::uint32_t bytesRead = 0;
        const bool ok = api.readFile(request, buffer.data(),
                                     static_cast<std::uint32_t>(buffer.size()), bytesRead);
        // A failed read and the end of the data both stop the loop; whatever was read so far is
        // kept.
        if (!ok || bytesRead == 0) break;
        body.append(buffer.data(), std::min<std::size_t>(bytesRead, buffer.size()));
    }
    return body;
}

// A handle that closes through the API that opened it when it leaves scope.
// Declared in the order of opening, the handles close in reverse.
class ScopedInternetHandle {
public:
    ScopedInternetHandle(WinInetApi& api, InternetHandle handle) : api_(api), handle_(handle) {}
    ~ScopedInternetHandle() {
        // A handle that never opened is not closed.
        if (handle_) api_.close(handle_);
    }
    ScopedInternetHandle(const ScopedInternetHandle&) = delete;
    ScopedInternetHandle& operator=(const ScopedInternetHandle&) = delete;

    InternetHandle get() const { return handle_; }
    explicit operator bool() const { return handle_ != nullptr; }

private:
    WinInetApi& api_;
    InternetHandle handle_;
};

struct Response {
    ByteBuffer body;
    std::string headers;
};

// Opens the three handles, sends, reads the body and the raw headers; every
// handle is closed again before it returns. Nothing when a handle does not
// open; then bodyBytes is untouched.
std::optional<Response> exchange(const RequestPlan& plan, WinInetApi& api,
                                 ByteBuffer& bodyBytes) {
    const ScopedInternetHandle internet(
        api, api.openInternet(plan.agent, plan.openType, plan.proxyText));
    if (!internet) return std::nullopt;
    const ScopedInternetHandle connection(api, api.connect(internet.get(), plan.host, plan.port));
    if (!connection) return std::nullopt;
    const ScopedInternetHandle request(
        api, api.openRequest(connection.get(), plan.methodText, plan.path, plan.requestFlags));
    if (!request) return std::nullopt;
    api.setSecurityFlags(request.get(), wininet::kSecurityFlags);

    if (plan.method == kMethodGet) {
        api.sendRequest(request.get(), plan.headers);
    } else {
        // bodyBytes is written only for a method other than GET.
        bodyBytes = plan.body;
        sendBody(api, request.get(), plan);
    }
    // Braces evaluate in order: the body is read before the headers are asked for.
    return Response{readBody(api, request.get()), rawHeaders(api, request.get())};
}

}  // namespace

RequestPlan makeRequestPlan(const WebRequestParams& params) {
    RequestPlan plan;
    // Names are normalized before the user agent is read from them and before any default or
    // cookie line is added.
    std::string h = params.normalizeHeaders ? normalizeHeaderNames(params.extraHeaders)
                                            : params.extraHeaders;
    // Any number outside 0..8 falls back to GET.
    plan.method = params.method < 0 || params.method > 8 ? kMethodGet : params.method;
    plan.methodText = kMethodTexts[plan.method];
    plan.secure = toLowerAscii(std::string_view(params.url).substr(0, 8)) == "https://";
    plan.agent = agentFrom(h);

    if (!params.proxy.empty()) {
        plan.openType = wininet::kOpenTypeProxy;
        // A SOCKS proxy gets the "SOCKS=" prefix. For an https URL the proxy text is passed bare;
        // for any other URL it gets the "http=" prefix.
        if (params.useSocks)
            plan.proxyText = "SOCKS=" + params.proxy;
        else if (plan.secure)
            plan.proxyText = params.proxy;
        else
            plan.proxyText = "http=" + params.proxy;
    }

    plan.host = urlHost(params.url);
    plan.port = urlPort(params.url);
    plan.path = urlPath(params.url);

    plan.requestFlags = wininet::kFlagReload | wininet::kFlagNeedFile;
    // Supplied cookies, even empty ones, switch the platform's own cookie handling off.
    if (params.cookies) plan.requestFlags |= wininet::kFlagNoCookies;
    if (params.noRedirect) plan.requestFlags |= wininet::kFlagNoAutoRedirect;
    plan.requestFlags |= plan.secure ? wininet::kFlagSecure
                                     : wininet::kFlagIgnoreRedirectToHttps;

    if (params.addDefaultHeaders) addDefaultHeaders(h, params.url, plan.method);
    const std::string cookies = params.cookies.value_or(std::string());
    // A cookie text that already holds "Cookie:" is taken as a whole line; otherwise the header
    // name is put in front.
    if (!cookies.empty())
        h += contains(cookies, "Cookie:", Case::exact) ? "\r\n" + cookies
                                                 : "\r\nCookie: " + cookies;
    plan.headers = std::move(h);

    // A non-empty bodyBytes wins over bodyText; GET sends no body.
    if (plan.method != kMethodGet)
        plan.body = params.bodyBytes.empty() ? ByteBuffer(upToNul(params.bodyText))
                                             : params.bodyBytes;
    plan.chunkSize = params.sendChunkSize;
    return plan;
}

ByteBuffer executeRequest(const RequestPlan& plan, WinInetApi& api,
                          WebRequestParams& params) {
    std::optional<Response> response = exchange(plan, api, params.bodyBytes);
    if (!response) return {};
    std::string& headers = response->headers;

    std::string cookies = extractSetCookies(splitText(headers, kLineEnd));
    // After a merge, the sent cookies hold the merged text. Without a merge, returnedCookies
    // receives only the response's own items.
    if (params.autoMergeCookies && params.cookies)
        cookies = mergeCookies(*params.cookies, cookies);
    if (params.returnedCookies) *params.returnedCookies = std::move(cookies);
    if (params.returnedHeaders) *params.returnedHeaders = std::move(headers);
    return std::move(response->body);
}

ByteBuffer webRequest(WebRequestParams& params, WinInetApi& api) {
    return executeRequest(makeRequestPlan(params), api, params);
}

}  // namespace dial
