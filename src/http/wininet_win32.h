// WebRequest over the real WinINet.
#pragma once

#include <string>

#include "http/web_request.h"

namespace dial {

// Implements every WinInetApi operation. The handles chain: connect takes the handle from
// openInternet, openRequest takes the one from connect, and the later calls take the request
// handle.
class WinInetLibrary final : public WinInetApi {
public:
    InternetHandle openInternet(const std::string& agent, std::uint32_t openType,
                                const std::string& proxyText) override;
    InternetHandle connect(InternetHandle internet, const std::string& host,
                           int port) override;
    InternetHandle openRequest(InternetHandle connection, const std::string& method,
                               const std::string& path, std::uint32_t flags) override;
    bool setSecurityFlags(InternetHandle request, std::uint32_t flags) override;
    bool sendRequest(InternetHandle request, const std::string& headers) override;
    // Unlike sendRequest, this gives the body length before any body bytes are passed to
    // writeFile.
    bool sendRequestEx(InternetHandle request, const std::string& headers,
                       std::uint32_t bodyLength) override;
    bool writeFile(InternetHandle request, std::string_view chunk) override;
    bool endRequest(InternetHandle request) override;
    // The bool reports success, and bytesRead carries how many bytes were placed in buffer.
    bool readFile(InternetHandle request, char* buffer, std::uint32_t size,
                  std::uint32_t& bytesRead) override;
    QueryResult queryRawHeaders(InternetHandle request, char* buffer,
                                std::uint32_t& length) override;
    // Takes a handle of any of the three kinds returned above.
    void close(InternetHandle handle) override;
};

// The full form, through WinINet.
ByteBuffer webRequest(WebRequestParams& params);

}  // namespace dial
