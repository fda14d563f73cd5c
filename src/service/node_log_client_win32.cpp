#include "service/node_log_client_win32.h"

#include "http/wininet_win32.h"

namespace dial {

ByteBuffer WinInetNodeLogClient::get(const std::string& url) {
    WebRequestParams params;  // the URL alone: every other parameter as omitted
    params.url = url;
    params.sendChunkSize = sendChunkSize_;
    return webRequest(params);
}

}  // namespace dial
