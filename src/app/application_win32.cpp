#include "app/application_win32.h"

namespace dial {

struct Application::Parts {};

Application::Application(ProgramState& state)
    : state_(state), window_(*this), parts_(std::make_unique<Parts>()) {}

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

void Application::onButton(ButtonAction) {}
void Application::onWindowCreated(HWND) {}
void Application::onAppMessage(UINT, WPARAM, LPARAM) {}
void Application::onWindowDestroyed() {}

}  // namespace dial
