// The node-log query through WinINet: the service's port over the HTTP
// library, which knows nothing of the service.
#pragma once

#include <cstddef>
#include <string>

#include "service/service_ports.h"

namespace dial {

class WinInetNodeLogClient final : public NodeLogClient {
public:
    // The body of a request that has one goes out in pieces of this size.
    explicit WinInetNodeLogClient(std::size_t sendChunkSize) : sendChunkSize_(sendChunkSize) {}
    ByteBuffer get(const std::string& url) override;

private:
    std::size_t sendChunkSize_;
};

}  // namespace dial
