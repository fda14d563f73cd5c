// What the client service needs from the platform, as narrow interfaces.
#pragma once

#include <string>
#include <string_view>

#include "text/text.h"

namespace dial {

class Pinger {
public:
    virtual ~Pinger() = default;
    // One ICMP echo without payload. Milliseconds until the reply (0 counts
    // as an answer), or -1 on any failure.
    virtual long ping(const std::string& host, unsigned timeoutMs) = 0;
};

class ReplySender {
public:
    virtual ~ReplySender() = default;
    // Queues the bytes for the connection whose address text equals
    // `address`; never blocks. Unknown addresses are ignored.
    virtual void send(std::string_view address, std::string_view bytes) = 0;
};

class NodeLogClient {
public:
    virtual ~NodeLogClient() = default;
    // GET of the URL alone; the body, empty on any failure.
    virtual ByteBuffer get(const std::string& url) = 0;
};

}  // namespace dial
