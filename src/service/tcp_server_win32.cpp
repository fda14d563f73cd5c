#include "service/tcp_server_win32.h"

#include <algorithm>
#include <climits>
#include <utility>

namespace dial {

namespace {

// One arrival takes at most this much, so a client that never stops
// sending cannot hold the window; the rest comes as the next arrival.
constexpr std::size_t kMaxArrivalBytes = 1 << 20;

std::string addressText(const sockaddr_in& peer) {
    return std::string(inet_ntoa(peer.sin_addr)) + ":" + std::to_string(ntohs(peer.sin_port));
}

}  // namespace

bool TcpServer::listen(HWND window, UINT socketMessage, unsigned short port) {
    listener_.reset();
    port_ = 0;
    window_ = window;
    message_ = socketMessage;

    UniqueSocket listener(::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
    if (!listener) return false;
    // Nobody else may bind the port while we hold it.
    BOOL exclusive = TRUE;
    setsockopt(listener.get(), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
               reinterpret_cast<const char*>(&exclusive), sizeof exclusive);

    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    local.sin_port = htons(port);
    if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0 ||
        ::listen(listener.get(), SOMAXCONN) != 0 ||
        WSAAsyncSelect(listener.get(), window, socketMessage, FD_ACCEPT | FD_READ | FD_CLOSE) != 0)
        return false;

    int length = sizeof local;
    if (getsockname(listener.get(), reinterpret_cast<sockaddr*>(&local), &length) != 0) return false;
    port_ = ntohs(local.sin_port);
    listener_ = std::move(listener);
    return true;
}

void TcpServer::onSocketMessage(WPARAM wParam, LPARAM lParam) {
    const auto socket = static_cast<SOCKET>(wParam);
    const WORD event = WSAGETSELECTEVENT(lParam);
    if (listener_ && socket == listener_.get()) {
        if (event == FD_ACCEPT) acceptClient();
        return;
    }
    // Messages of a socket already closed may still be queued; a new client
    // can even have the same handle by then. Reading tells what is true.
    if (clients_.find(socket) == clients_.end()) return;
    switch (event) {
        case FD_READ:
        case FD_CLOSE: readClient(socket); break;
        case FD_WRITE: flushPending(socket); break;
        default: break;
    }
}

void TcpServer::acceptClient() {
    for (;;) {
        sockaddr_in peer{};
        int length = sizeof peer;
        UniqueSocket client(::accept(listener_.get(), reinterpret_cast<sockaddr*>(&peer), &length));
        if (!client) return;
        if (WSAAsyncSelect(client.get(), window_, message_, FD_READ | FD_WRITE | FD_CLOSE) != 0)
            continue;
        const SOCKET key = client.get();
        std::string address = addressText(peer);
        clients_[key] = Client{std::move(client), address, {}};
        events_.onClientEntered(address);
        if (!listener_) return;
    }
}

void TcpServer::readClient(SOCKET socket) {
    ByteBuffer bytes;
    bool peerGone = false;
    char buffer[8192];
    while (bytes.size() < kMaxArrivalBytes) {
        int received = ::recv(socket, buffer, sizeof buffer, 0);
        if (received > 0) {
            bytes.append(buffer, static_cast<std::size_t>(received));
            continue;
        }
        // 0 is an orderly close; any error but "nothing waiting" ends it too.
        peerGone = received == 0 || WSAGetLastError() != WSAEWOULDBLOCK;
        break;
    }

    // The handler may send, drop clients or accept no one; look the client up
    // again afterwards rather than keep a reference.
    const std::string address = clients_.at(socket).address;
    if (!bytes.empty()) events_.onDataArrival(address, bytes);
    if (peerGone) dropClient(socket);
}

void TcpServer::flushPending(SOCKET socket) {
    auto found = clients_.find(socket);
    if (found == clients_.end()) return;
    std::string& pending = found->second.pending;
    std::size_t sent = 0;
    while (sent < pending.size()) {
        const int chunk = static_cast<int>(std::min<std::size_t>(pending.size() - sent, INT_MAX));
        const int n = ::send(socket, pending.data() + sent, chunk, 0);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
            continue;
        }
        if (WSAGetLastError() == WSAEWOULDBLOCK) break;  // FD_WRITE follows
        dropClient(socket);
        return;
    }
    pending.erase(0, sent);
}

void TcpServer::send(std::string_view address, std::string_view bytes) {
    auto found = std::find_if(clients_.begin(), clients_.end(),
                              [&](const auto& entry) { return entry.second.address == address; });
    if (found == clients_.end() || bytes.empty()) return;
    std::string& pending = found->second.pending;
    if (pending.size() + bytes.size() > kMaxPendingBytes) {
        // A client that reads nothing must not grow our memory without end;
        // half a message is worse than none, so it goes.
        dropClient(found->first);
        return;
    }
    pending.append(bytes);
    flushPending(found->first);
}

void TcpServer::dropClient(SOCKET socket) {
    auto found = clients_.find(socket);
    if (found == clients_.end()) return;
    const std::string address = std::move(found->second.address);
    clients_.erase(found);  // closes the socket
    events_.onClientLeft(address);
}

}  // namespace dial
