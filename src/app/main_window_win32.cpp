#include "app/main_window_win32.h"

#include <commctrl.h>

#include "text/codepage.h"

namespace dial {
namespace {

const wchar_t kWindowClass[] = L"DialServerMainWindow";

const wchar_t* controlClass(ControlKind kind) {
    switch (kind) {
        case ControlKind::label: return L"STATIC";
        case ControlKind::edit: return L"EDIT";
        case ControlKind::button: return L"BUTTON";
    }
    return L"STATIC";
}

DWORD controlStyle(ControlKind kind) {
    const DWORD common = WS_CHILD | WS_VISIBLE;
    switch (kind) {
        case ControlKind::label: return common | SS_CENTER | SS_CENTERIMAGE | SS_NOPREFIX;
        case ControlKind::edit: return common | WS_TABSTOP | ES_LEFT | ES_AUTOHSCROLL;
        case ControlKind::button: return common | WS_TABSTOP | BS_PUSHBUTTON | BS_CENTER;
    }
    return common;
}

bool isInside(HWND root, HWND window) {
    return window == root || IsChild(root, window);
}

}  // namespace

bool MainWindow::create(HINSTANCE instance) {
    WNDCLASSEXW windowClass{};
    windowClass.cbSize = sizeof windowClass;
    windowClass.lpfnWndProc = windowProc;
    windowClass.hInstance = instance;
    windowClass.hIcon = LoadIconW(nullptr, reinterpret_cast<LPCWSTR>(IDI_APPLICATION));
    windowClass.hCursor = LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
    windowClass.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
    windowClass.lpszClassName = kWindowClass;
    if (!RegisterClassExW(&windowClass)) return false;

    const int left = (GetSystemMetrics(SM_CXSCREEN) - kWindowWidth) / 2;
    const int top = (GetSystemMetrics(SM_CYSCREEN) - kWindowHeight) / 2;
    const DWORD style = WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX | WS_CLIPCHILDREN;
    std::wstring caption = toUtf16(kWindowCaption);
    HWND created = CreateWindowExW(0, kWindowClass, caption.c_str(), style, left, top, kWindowWidth,
                                   kWindowHeight, nullptr, nullptr, instance, this);
    if (!created) return false;
    ShowWindow(created, SW_SHOWNORMAL);
    UpdateWindow(created);
    return true;
}

LRESULT CALLBACK MainWindow::windowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    MainWindow* self = nullptr;
    if (message == WM_NCCREATE) {
        auto* create = reinterpret_cast<CREATESTRUCTW*>(lParam);
        self = static_cast<MainWindow*>(create->lpCreateParams);
        self->window_ = window;
        SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
    } else {
        self = reinterpret_cast<MainWindow*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    }
    if (!self) return DefWindowProcW(window, message, wParam, lParam);
    return self->handleMessage(message, wParam, lParam);
}

LRESULT MainWindow::handleMessage(UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
        case WM_CREATE:
            createControls();
            handlers_.onWindowCreated(window_);
            return 0;
        case WM_COMMAND: {
            if (HIWORD(wParam) != BN_CLICKED) break;
            const int index = LOWORD(wParam) - kFirstControlId;
            if (index < 0 || index >= static_cast<int>(std::size(kControls))) break;
            if (kControls[index].kind != ControlKind::button) break;
            handlers_.onButton(kControls[index].action);
            return 0;
        }
        case WM_DESTROY:
            handlers_.onWindowDestroyed();
            SetWindowLongPtrW(window_, GWLP_USERDATA, 0);
            PostQuitMessage(0);
            return 0;
        default:
            if (message >= WM_APP && message <= 0xBFFF) {
                handlers_.onAppMessage(message, wParam, lParam);
                return 0;
            }
            break;
    }
    return DefWindowProcW(window_, message, wParam, lParam);
}

void MainWindow::createControls() {
    HINSTANCE instance = reinterpret_cast<HINSTANCE>(GetWindowLongPtrW(window_, GWLP_HINSTANCE));
    HFONT font = static_cast<HFONT>(GetStockObject(DEFAULT_GUI_FONT));
    SendMessageW(window_, WM_SETFONT, reinterpret_cast<WPARAM>(font), FALSE);
    controls_.clear();
    int id = kFirstControlId;
    for (const ControlSpec& item : kControls) {
        const DWORD exStyle = item.kind == ControlKind::edit ? WS_EX_CLIENTEDGE : 0;
        std::wstring text = toUtf16(initialText(item, entryTexts_));
        HWND control = CreateWindowExW(exStyle, controlClass(item.kind), text.c_str(),
                                       controlStyle(item.kind), item.x, item.y, item.width,
                                       item.height, window_,
                                       reinterpret_cast<HMENU>(static_cast<INT_PTR>(id++)),
                                       instance, nullptr);
        SendMessageW(control, WM_SETFONT, reinterpret_cast<WPARAM>(font), FALSE);
        // A single-line edit holds 30000 characters by default; a log can be longer.
        if (item.kind == ControlKind::edit) SendMessageW(control, EM_LIMITTEXT, 0, 0);
        controls_.push_back(control);
    }
}

bool MainWindow::preTranslate(MSG& message) {
    if (!window_ || message.message != WM_KEYDOWN || !isInside(window_, message.hwnd)) return false;
    if (message.wParam == VK_ESCAPE) {
        DestroyWindow(window_);
        return true;
    }
    if (message.wParam == VK_TAB) {
        const bool backwards = GetKeyState(VK_SHIFT) < 0;
        if (HWND next = GetNextDlgTabItem(window_, GetFocus(), backwards)) SetFocus(next);
        return true;
    }
    return false;
}

HWND MainWindow::controlFor(Field field) const {
    for (std::size_t i = 0; i < controls_.size(); ++i)
        if (kControls[i].field == field) return controls_[i];
    return nullptr;
}

std::string MainWindow::readText(Field field) {
    HWND control = controlFor(field);
    if (!control) return {};
    const int length = GetWindowTextLengthW(control);
    if (length <= 0) return {};
    std::wstring wide(static_cast<std::size_t>(length) + 1, L'\0');
    const int copied = GetWindowTextW(control, wide.data(), length + 1);
    wide.resize(copied > 0 ? static_cast<std::size_t>(copied) : 0);
    return fromUtf16(wide);
}

void MainWindow::setText(Field field, std::string_view text) {
    if (HWND control = controlFor(field)) SetWindowTextW(control, toUtf16(text).c_str());
}

void MainWindow::appendText(Field field, std::string_view text) {
    HWND control = controlFor(field);
    if (!control) return;
    const int end = GetWindowTextLengthW(control);
    SendMessageW(control, EM_SETSEL, end, end);
    SendMessageW(control, EM_SCROLLCARET, 0, 0);
    std::wstring wide = toUtf16(text);
    SendMessageW(control, EM_REPLACESEL, FALSE, reinterpret_cast<LPARAM>(wide.c_str()));
}

void MainWindow::setCaption(Field label, std::string_view text) { setText(label, text); }

}  // namespace dial
