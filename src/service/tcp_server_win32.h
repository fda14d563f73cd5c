// The TCP service's server: one listening socket and its clients, driven by
// socket messages on the window's thread (WSAAsyncSelect). Winsock must be
// started by the owner.
#pragma once

#include <winsock2.h>
#include <windows.h>

#include <cstddef>
#include <map>
#include <string>
#include <string_view>

#include "base/handle_win32.h"
#include "text/text.h"

namespace dial {

// Called on the window's thread from onSocketMessage. Handlers may call
// TcpServer::send, also for other clients.
class TcpServerEvents {
public:
    virtual ~TcpServerEvents() = default;
    virtual void onClientEntered(const std::string& address) = 0;
    // Everything that was waiting on the connection, as one arrival.
    virtual void onDataArrival(const std::string& address, const ByteBuffer& bytes) = 0;
    virtual void onClientLeft(const std::string& address) = 0;
};

class TcpServer {
public:
    // Bytes queued for one client that does not read; past this the client
    // is dropped.
    static constexpr std::size_t kMaxPendingBytes = 1 << 20;

    explicit TcpServer(TcpServerEvents& events) : events_(events) {}
    ~TcpServer() = default;  // closes every socket
    TcpServer(const TcpServer&) = delete;
    TcpServer& operator=(const TcpServer&) = delete;

    // Listens on 0.0.0.0:port; socket events arrive at `window` as
    // `socketMessage`. Port 0 takes any free port (see port()). False when
    // the port cannot be listened on; nothing is shown.
    bool listen(HWND window, UINT socketMessage, unsigned short port);
    // The port listened on, 0 when not listening.
    unsigned short port() const { return port_; }

    // The window procedure hands every `socketMessage` here.
    void onSocketMessage(WPARAM wParam, LPARAM lParam);

    // Sends to the connection whose address text ("a.b.c.d:port") equals
    // `address`, without blocking: what the socket does not take at once is
    // queued and sent when it becomes writable. Unknown addresses are ignored.
    void send(std::string_view address, std::string_view bytes);

    std::size_t clientCount() const { return clients_.size(); }

private:
    struct Client {
        UniqueSocket socket;
        std::string address;
        std::string pending;
    };

    void acceptClient();
    void readClient(SOCKET socket);
    void flushPending(SOCKET socket);
    void dropClient(SOCKET socket);

    TcpServerEvents& events_;
    HWND window_ = nullptr;
    UINT message_ = 0;
    unsigned short port_ = 0;
    UniqueSocket listener_;
    // Several clients may share a socket message; the socket is the key.
    std::map<SOCKET, Client> clients_;
};

}  // namespace dial
