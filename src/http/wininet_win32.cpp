/*
 * Binds WinInetApi to the WinINet ANSI functions, one thin method per call, casting the opaque
 * handles back to HINTERNET. The static_asserts hold each constant mirrored in web_request.h equal
 * to its SDK value, so a plan built and tested without the platform carries the same bits here.
 * The webRequest at the end lets callers skip creating an API object, running on a WinInetLibrary
 * made for that single call.
 */
#include "http/wininet_win32.h"

#include <winsock2.h>
#include <windows.h>
#include <wininet.h>

#include <string_view>

namespace dial {

// The values that the portable plan mirrors must be the SDK's.
static_assert(wininet::kOpenTypeDirect == INTERNET_OPEN_TYPE_DIRECT);
static_assert(wininet::kOpenTypeProxy == INTERNET_OPEN_TYPE_PROXY);
static_assert(wininet::kFlagReload == INTERNET_FLAG_RELOAD);
static_assert(wininet::kFlagNeedFile == INTERNET_FLAG_NEED_FILE);
static_assert(wininet::kFlagNoCookies == INTERNET_FLAG_NO_COOKIES);
static_assert(wininet::kFlagNoAutoRedirect == INTERNET_FLAG_NO_AUTO_REDIRECT);
static_assert(wininet::kFlagSecure == INTERNET_FLAG_SECURE);
static_assert(wininet::kFlagIgnoreRedirectToHttps == INTERNET_FLAG_IGNORE_REDIRECT_TO_HTTPS);
static_assert(wininet::kSecurityIgnoreRevocation == SECURITY_FLAG_IGNORE_REVOCATION);
static_assert(wininet::kSecurityIgnoreUnknownCa == SECURITY_FLAG_IGNORE_UNKNOWN_CA);
static_assert(wininet::kSecurityIgnoreWrongUsage == SECURITY_FLAG_IGNORE_WRONG_USAGE);
static_assert(wininet::kSecurityIgnoreCertCnInvalid == SECURITY_FLAG_IGNORE_CERT_CN_INVALID);
static_assert(wininet::kSecurityIgnoreCertDateInvalid == SECURITY_FLAG_IGNORE_CERT_DATE_INVALID);
static_assert(wininet::kSecurityIgnoreRedirectToHttps == SECURITY_FLAG_IGNORE_REDIRECT_TO_HTTPS);
static_assert(wininet::kSecurityIgnoreRedirectToHttp == SECURITY_FLAG_IGNORE_REDIRECT_TO_HTTP);
static_assert(wininet::kSecurityIgnoreWeakSignature == SECURITY_FLAG_IGNORE_WEAK_SIGNATURE);
static_assert(wininet::kSecurityFlags == 127872);

namespace {

HINTERNET asHandle(InternetHandle handle) { return static_cast<HINTERNET>(handle); }

}  // namespace

InternetHandle WinInetLibrary::openInternet(const std::string& agent,
                                            std::uint32_t openType,
                                            const std::string& proxyText) {
    // A direct open passes neither a proxy nor a bypass list; any other open type passes the proxy
    // text with an empty bypass list.
    if (openType == wininet::kOpenTypeDirect)
        return InternetOpenA(agent.c_str(), INTERNET_OPEN_TYPE_DIRECT, nullptr, nullptr, 0);
    return InternetOpenA(agent.c_str(), openType, proxyText.c_str(), "", 0);
}

InternetHandle WinInetLibrary::connect(InternetHandle internet, const std::string& host,
                                       int port) {
    // The port is narrowed to INTERNET_PORT, a 16-bit value, and no user name or password is
    // given.
    return InternetConnectA(asHandle(internet), host.c_str(),
                            static_cast<INTERNET_PORT>(port), nullptr, nullptr,
                            INTERNET_SERVICE_HTTP, 0, 0);
}

InternetHandle WinInetLibrary::openRequest(InternetHandle connection,
                                           const std::string& method,
                                           const std::string& path, std::uint32_t flags) {
    return HttpOpenRequestA(asHandle(connection), method.c_str(), path.c_str(),
                            "HTTP/1.1", nullptr, nullptr, flags, 0);
}

bool WinInetLibrary::setSecurityFlags(InternetHandle request, std::uint32_t flags) {
    // The option is set through a pointer to a DWORD, hence the local copy.
    DWORD value = flags;
    return InternetSetOptionA(asHandle(request), INTERNET_OPTION_SECURITY_FLAGS, &value,
                              sizeof value);
}

bool WinInetLibrary::sendRequest(InternetHandle request, const std::string& headers) {
    return HttpSendRequestA(asHandle(request), headers.c_str(),
                            static_cast<DWORD>(headers.size()), nullptr, 0);
}

bool WinInetLibrary::sendRequestEx(InternetHandle request, const std::string& headers,
                                   std::uint32_t bodyLength) {
    INTERNET_BUFFERSA buffers{};
    // Checked only in a 32-bit build; with any other pointer size the condition holds trivially.
    static_assert(sizeof(void*) != 4 || sizeof buffers == 40,
                  "INTERNET_BUFFERSA is 40 bytes in a 32-bit process");
    buffers.dwStructSize = sizeof buffers;
    buffers.lpcszHeader = headers.c_str();
    buffers.dwHeadersLength = static_cast<DWORD>(headers.size());
    // dwBufferTotal announces the body length that the following writes must add up to; this call
    // itself sends no body bytes.
    buffers.dwBufferTotal = bodyLength;
    return HttpSendRequestExA(asHandle(request), &buffers, nullptr, HSR_INITIATE, 0);
}

bool WinInetLibrary::writeFile(InternetHandle request, std::string_view chunk) {
    // The count of bytes written is not passed back to the caller.
    DWORD written = 0;
    return InternetWriteFile(asHandle(request), chunk.data(),
                             static_cast<DWORD>(chunk.size()), &written);
}

bool WinInetLibrary::endRequest(InternetHandle request) {
    return HttpEndRequestA(asHandle(request), nullptr, 0, 0);
}

bool WinInetLibrary::readFile(InternetHandle request, char* buffer, std::uint32_t size,
                              std::uint32_t& bytesRead) {
    DWORD count = 0;
    const bool ok = InternetReadFile(asHandle(request), buffer, size, &count);
    // Reports 0 bytes on failure, as the interface promises, whatever the platform left in count.
    bytesRead = ok ? count : 0;
    return ok;
}

WinInetApi::QueryResult WinInetLibrary::queryRawHeaders(InternetHandle request,
                                                        char* buffer,
                                                        std::uint32_t& length) {
    // size goes in as the buffer length. After success it holds the text length, and after
    // ERROR_INSUFFICIENT_BUFFER it holds the size needed.
    DWORD size = length;
    if (HttpQueryInfoA(asHandle(request), HTTP_QUERY_RAW_HEADERS_CRLF, buffer, &size,
                       nullptr)) {
        length = size;
        // Wine answers for a request that got no response at all with a
        // bare line end; that is no header block.
        if (std::string_view(buffer, size).find_first_not_of("\r\n") == std::string_view::npos)
            return QueryResult::failed;
        return QueryResult::ok;
    }
    // Any other error is reported as failed, and rawHeaders then gives up at once.
    if (GetLastError() == ERROR_INSUFFICIENT_BUFFER) {
        length = size;
        return QueryResult::bufferTooSmall;
    }
    return QueryResult::failed;
}

void WinInetLibrary::close(InternetHandle handle) {
    InternetCloseHandle(asHandle(handle));
}

ByteBuffer webRequest(WebRequestParams& params) {
    // A WinInetLibrary created for this one call.
    WinInetLibrary library;
    return webRequest(params, library);
}

}  // namespace dial
