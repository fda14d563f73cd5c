/*
 * Tests the Win32 TCP server by driving it from a hidden message-only window whose procedure
 * forwards socket notifications to the fixture's server, with blocking loopback sockets acting as
 * clients. A Recorder captures the enter, data and leave callbacks in order, and can optionally
 * reply from inside an arrival. Each test follows the same order: connect or send from a client,
 * then pump window messages until the recorder shows the expected event or a time limit passes.
 * The tests cover client naming, how waiting bytes are merged, replies to one client, departures,
 * bounded send queues and port conflicts; a last test checks the ICMP pinger on loopback.
 */
#include "service/tcp_server_win32.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "service/icmp_pinger_win32.h"

namespace dial {
namespace {

// The window message the server is told to post for socket events; socketWindowProc treats only
// this message as a socket notification.
constexpr UINT kSocketMessage = WM_APP + 7;

// Keeps every callback in arrival order so tests can compare counts and contents after pumping;
// all three lists only ever grow.
struct Recorder : TcpServerEvents {
    std::vector<std::string> entered;
    std::vector<std::pair<std::string, ByteBuffer>> arrivals;
    std::vector<std::string> left;
    // Optional hook run after an arrival is recorded, so a test can reply while the server is
    // still handling the message.
    std::function<void(const std::string&)> onArrival;

    void onClientEntered(const std::string& address) override { entered.push_back(address); }
    void onDataArrival(const std::string& address, const ByteBuffer& bytes) override {
        arrivals.emplace_back(address, bytes);
        if (onArrival) onArrival(address);
    }
    void onClientLeft(const std::string& address) override { left.push_back(address); }
};

// Routes the socket message to the TcpServer stored in the window's user data. The pointer stays
// null until SetUp stores it, so a message arriving earlier is swallowed instead of dereferenced.
LRESULT CALLBACK socketWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == kSocketMessage) {
        auto* server = reinterpret_cast<TcpServer*>(GetWindowLongPtrW(window, GWLP_USERDATA));
        if (server) server->onSocketMessage(wParam, lParam);
        return 0;
    }
    return DefWindowProcW(window, message, wParam, lParam);
}

class TcpServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        WSADATA data;
        ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);
        WNDCLASSW windowClass{};
        windowClass.lpfnWndProc = socketWindowProc;
        windowClass.hInstance = GetModuleHandleW(nullptr);
        windowClass.lpszClassName = L"TcpServerTestWindow";
        // The return value is ignored: on later tests the class is already registered, and the
        // existing registration is still usable by CreateWindowW.
        RegisterClassW(&windowClass);
        // HWND_MESSAGE makes a message-only window, which receives posted messages without ever
        // being shown.
        window = CreateWindowW(L"TcpServerTestWindow", L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                               windowClass.hInstance, nullptr);
        ASSERT_NE(window, nullptr);
        // Must come before listen so that the first socket message already finds the server.
        SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(&server));
        // Port 0 lets the system pick a free port, which port() then reports; the next assertion
        // checks that a real port came back.
        ASSERT_TRUE(server.listen(window, kSocketMessage, 0));
        ASSERT_NE(server.port(), 0);
    }
    // Clients are released first so their sockets close while Winsock is still started; the window
    // is destroyed before the fixture's server is destroyed, so no message can reach a dead
    // server.
    void TearDown() override {
        clients.clear();
        if (window) DestroyWindow(window);
        WSACleanup();
    }

    // Runs the window's messages until `done` or the time is up.
    bool pumpUntil(const std::function<bool()>& done,
                   std::chrono::milliseconds limit = std::chrono::seconds(2)) {
        // The condition is checked before the deadline, so a condition that is already true
        // returns true without pumping anything.
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            MSG message;
            // Drains every queued message, then sleeps 1 ms so the loop does not spin while it
            // waits for the next socket event.
            while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
                TranslateMessage(&message);
                DispatchMessageW(&message);
            }
            Sleep(1);
        }
        return true;
    }

    // A blocking client on loopback; returns its index.
    std::size_t connectClient() {
        // The listen backlog lets this blocking connect finish before the server accepts; the
        // accept and onClientEntered happen only once pumpUntil dispatches the socket message.
        UniqueSocket client(socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
        sockaddr_in peer{};
        peer.sin_family = AF_INET;
        peer.sin_addr.s_addr = inet_addr("127.0.0.1");
        peer.sin_port = htons(server.port());
        EXPECT_EQ(connect(client.get(), reinterpret_cast<sockaddr*>(&peer), sizeof peer), 0);
        // A 2 s receive timeout makes recv in receiveAt return an error instead of hanging when
        // the server sends less than expected.
        DWORD timeoutMs = 2000;
        setsockopt(client.get(), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeoutMs),
                   sizeof timeoutMs);
        clients.push_back(std::move(client));
        const std::size_t expected = recorder.entered.size() + 1;
        EXPECT_TRUE(pumpUntil([&] { return recorder.entered.size() >= expected; }));
        return clients.size() - 1;
    }

    std::string localAddressOf(std::size_t index) {
        sockaddr_in local{};
        int length = sizeof local;
        getsockname(clients[index].get(), reinterpret_cast<sockaddr*>(&local), &length);
        return "127.0.0.1:" + std::to_string(ntohs(local.sin_port));
    }

    void sendFrom(std::size_t index, const std::string& bytes) {
        ASSERT_EQ(::send(clients[index].get(), bytes.data(), static_cast<int>(bytes.size()), 0),
                  static_cast<int>(bytes.size()));
    }

    // Sends and lets the window handle the arrival.
    void request(std::size_t index, const std::string& bytes) {
        // The target count is taken before sending, so an arrival from an earlier request cannot
        // satisfy this wait.
        const std::size_t expected = recorder.arrivals.size() + 1;
        sendFrom(index, bytes);
        EXPECT_TRUE(pumpUntil([&] { return recorder.arrivals.size() >= expected; }));
    }

    // Reads until `size` bytes have arrived, the peer closes (0) or the timeout fires (-1); a
    // short result then fails the caller's comparison instead of blocking.
    std::string receiveAt(std::size_t index, std::size_t size) {
        std::string got;
        char buffer[4096];
        while (got.size() < size) {
            int n = recv(clients[index].get(), buffer, sizeof buffer, 0);
            if (n <= 0) break;
            got.append(buffer, n);
        }
        return got;
    }

    // Declared before the server, which holds a reference to it, so the recorder is constructed
    // first and destroyed last.
    Recorder recorder;
    TcpServer server{recorder};
    HWND window = nullptr;
    std::vector<UniqueSocket> clients;
};

TEST_F(TcpServerTest, NamesClientsByAddressAndPort) {
    const std::size_t first = connectClient();
    const std::size_t second = connectClient();
    ASSERT_EQ(recorder.entered.size(), 2u);
    EXPECT_EQ(recorder.entered[0], localAddressOf(first));
    EXPECT_EQ(recorder.entered[1], localAddressOf(second));
    EXPECT_EQ(server.clientCount(), 2u);
}

// Both sends land in the server's socket buffer before any message is pumped, so one read must
// report all three bytes together as a single arrival.
TEST_F(TcpServerTest, WaitingBytesAreOneArrival) {
    const std::size_t client = connectClient();
    sendFrom(client, "1");
    sendFrom(client, "23");
    // Gives loopback time to deliver both pieces before the window handles the first notification.
    Sleep(50);  // both pieces wait before the window looks
    ASSERT_TRUE(pumpUntil([&] { return !recorder.arrivals.empty(); }));
    // A condition that is never true pumps for a fixed 200 ms and returns false; this catches a
    // second notification for data that was already read.
    pumpUntil([] { return false; }, std::chrono::milliseconds(200));  // any further message
    ASSERT_EQ(recorder.arrivals.size(), 1u);
    EXPECT_EQ(recorder.arrivals[0].first, localAddressOf(client));
    EXPECT_EQ(recorder.arrivals[0].second, "123");
}

TEST_F(TcpServerTest, RepliesToTheNamedClientAndKeepsItOpen) {
    const std::size_t first = connectClient();
    const std::size_t second = connectClient();
    // The server replies to the named address from inside onDataArrival, that is, while it is
    // handling its own socket message.
    recorder.onArrival = [&](const std::string& address) {
        server.send(address, "3516\xA3\xAC" "1.2.3.4\xA3\xAC");
    };
    request(second, "1");
    // 15 bytes: four digits, a two-byte mark, the seven-character address and the mark again.
    EXPECT_EQ(receiveAt(second, 15), "3516\xA3\xAC" "1.2.3.4\xA3\xAC");
    request(second, "again");
    EXPECT_EQ(receiveAt(second, 15), "3516\xA3\xAC" "1.2.3.4\xA3\xAC");
    EXPECT_EQ(server.clientCount(), 2u);

    // The other client got nothing.
    u_long waiting = 1;
    // `waiting` starts at 1, so a call that failed and left it unchanged would not pass as
    // "nothing waiting".
    ioctlsocket(clients[first].get(), FIONREAD, &waiting);
    EXPECT_EQ(waiting, 0u);
}

// Resetting the UniqueSocket closes the client; the server must report the departure, forget the
// client, and then treat later sends to that address, or to one it never knew, as no-ops.
TEST_F(TcpServerTest, ClientLeavingIsReportedAndSendsToItAreIgnored) {
    const std::size_t client = connectClient();
    const std::string address = localAddressOf(client);
    clients[client].reset();
    ASSERT_TRUE(pumpUntil([&] { return !recorder.left.empty(); }));
    EXPECT_EQ(recorder.left[0], address);
    EXPECT_EQ(server.clientCount(), 0u);
    server.send(address, "late reply");
    server.send("10.0.0.1:1", "nobody");

    // A new client after the departure proves the listener still accepts and replies.
    const std::size_t next = connectClient();  // still serving
    recorder.onArrival = [&](const std::string& from) { server.send(from, "ok"); };
    request(next, "1");
    EXPECT_EQ(receiveAt(next, 2), "ok");
}

TEST_F(TcpServerTest, DataThenCloseStillArrives) {
    const std::size_t client = connectClient();
    sendFrom(client, "1");
    // SD_SEND sends the end of stream after the byte, so data and close can arrive together; the
    // arrival must still be recorded by the time the departure is.
    shutdown(clients[client].get(), SD_SEND);
    ASSERT_TRUE(pumpUntil([&] { return !recorder.left.empty(); }));
    ASSERT_EQ(recorder.arrivals.size(), 1u);
    EXPECT_EQ(recorder.arrivals[0].second, "1");
}

// 256 sends of 256 KiB (64 MiB) to a client that never reads must neither block for long nor queue
// forever; the loop stops as soon as the server drops the client.
TEST_F(TcpServerTest, SendingToAClientThatDoesNotReadNeverBlocks) {
    const std::size_t client = connectClient();
    const std::string address = localAddressOf(client);
    const std::string chunk(256 * 1024, 'x');
    const auto started = std::chrono::steady_clock::now();
    for (int i = 0; i < 256 && server.clientCount() == 1; ++i) server.send(address, chunk);
    const auto took = std::chrono::steady_clock::now() - started;
    // Sending returns while the data is still queued, so the whole loop finishes well under a
    // second.
    EXPECT_LT(took, std::chrono::seconds(1));
    // Past the queue's limit the client is let go rather than kept forever.
    EXPECT_EQ(server.clientCount(), 0u);
    EXPECT_EQ(recorder.left.size(), 1u);
}

TEST_F(TcpServerTest, SecondListenerOnTheSamePortFails) {
    Recorder other;
    TcpServer second(other);
    // The port already has a listener, so listen must fail and port() must stay 0; the second
    // server is never stored in the window, so no message reaches it.
    EXPECT_FALSE(second.listen(window, kSocketMessage, server.port()));
    EXPECT_EQ(second.port(), 0);
}

TEST(IcmpPinger, LoopbackAnswersAndNoAddressFails) {
    WSADATA data;
    ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);
    IcmpPinger pinger;
    const long loopback = pinger.ping("127.0.0.1", 1000);
    EXPECT_GE(loopback, 0);
    EXPECT_LT(loopback, 1000);
    // An empty address cannot be pinged, and -1 signals failure; on success ping returns a
    // round-trip time below the 1000 ms timeout.
    EXPECT_EQ(pinger.ping("", 1000), -1);
    WSACleanup();
}

}  // namespace
}  // namespace dial
