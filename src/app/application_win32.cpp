#include "app/application_win32.h"

#include "dial/clock.h"
#include "dial/console_runner_win32.h"
#include "dial/dial_operations.h"
#include "dial/ping_launcher_win32.h"
#include "service/client_service.h"
#include "service/icmp_pinger_win32.h"
#include "service/node_log_client_win32.h"
#include "service/tcp_server_win32.h"

namespace dial {
namespace {

constexpr unsigned short kServicePort = 19730;
constexpr UINT kSocketMessage = WM_APP + 1;

}  // namespace

// Everything the handlers reach, made once with the window. Each part is
// handed the values of the program state that it reads or writes.
struct Application::Parts : TcpServerEvents, ReplySender {
    Parts(ProgramState& state, const NodeHostNames& nodeHosts, MainWindow& window)
        : runner(state.codePage, state.osVersionWord),
          nodeLog(state.sendChunkSize),
          server(std::make_unique<TcpServer>(*this)),
          dialContext{window, state.stamps, runner, systemClock()},
          serviceContext{window,          state.stamps,    state.hosts,    runner,
                         systemClock(),   pinger,          nodeLog,        *this,
                         nodeHosts.host1, nodeHosts.host2, state.codePage} {}

    void send(std::string_view address, std::string_view bytes) override {
        if (server) server->send(address, bytes);
    }

    void onClientEntered(const std::string& address) override {
        dial::onClientEntered(serviceContext, address);
    }
    void onDataArrival(const std::string& address, const ByteBuffer&) override {
        handleClientRequest(serviceContext, address);
    }
    void onClientLeft(const std::string&) override {}

    ConsoleCommandRunner runner;
    IcmpPinger pinger;
    WinInetNodeLogClient nodeLog;
    std::unique_ptr<TcpServer> server;
    DialContext dialContext;
    ClientServiceContext serviceContext;
};

Application::Application(ProgramState& state, const NodeHostNames& nodeHosts, const EntryTexts& entryTexts)
    : window_(*this, entryTexts), parts_(std::make_unique<Parts>(state, nodeHosts, window_)) {}

Application::~Application() = default;

bool Application::createWindow(HINSTANCE instance) { return window_.create(instance); }

int Application::runMessageLoop() {
    MSG message;
    while (GetMessageW(&message, nullptr, 0, 0) > 0) {
        if (window_.preTranslate(message)) continue;
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
    return 0;
}

void Application::onButton(ButtonAction action) {
    switch (action) {
        case ButtonAction::connect: dialConnect(parts_->dialContext); break;
        case ButtonAction::disconnect: dialDisconnect(parts_->dialContext); break;
        case ButtonAction::reconnect: dialReconnect(parts_->dialContext); break;
        case ButtonAction::pingHostInUse: pingHostInUse(window_); break;
        case ButtonAction::none: break;
    }
}

// The service listens from the moment the window exists; when the port is
// taken the window still works and nothing is shown.
void Application::onWindowCreated(HWND window) {
    parts_->server->listen(window, kSocketMessage, kServicePort);
}

void Application::onAppMessage(UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == kSocketMessage && parts_->server) parts_->server->onSocketMessage(wParam, lParam);
}

// Closing the window closes the service and every client connection.
void Application::onWindowDestroyed() { parts_->server.reset(); }

}  // namespace dial
