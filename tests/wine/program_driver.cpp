/*
 * Drives a build's Windows program from a separate process under Wine. RunningProgram starts the
 * executable from the build folder and polls until a top-level window of the expected class, owned
 * by that process, is visible and answers messages. After that it reads or changes the controls
 * only through cross-process window messages with timeouts. Child controls are walked from the
 * first child through each next sibling, so an index given to child() lines up with the entries
 * that children() returns. Texts travel as UTF-16 in the messages and are converted to and from
 * GBK at the edges. The last three functions write the control file, empty the run log and read
 * the tab-separated log back, all in a fixed folder on drive C.
 */
#include "wine/program_driver.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "text/codepage.h"

namespace dialtest {
namespace {

const wchar_t kWindowClass[] = L"DialServerMainWindow";

// DIALSERVER_BUILD_DIR and the file names are read as UTF-8 here, not as the program's GBK.
std::wstring widen(const std::string& utf8) { return dial::toUtf16(utf8, dial::kCodePageUtf8); }

struct WindowSearch {
    DWORD processId;
    HWND found;
};

// Returning FALSE stops EnumWindows at the first match; TRUE moves on to the next top-level
// window.
BOOL CALLBACK checkWindow(HWND window, LPARAM param) {
    auto* search = reinterpret_cast<WindowSearch*>(param);
    DWORD owner = 0;
    GetWindowThreadProcessId(window, &owner);
    wchar_t className[64] = {};
    GetClassNameW(window, className, 64);
    // Both the owning process and the class must match, so a window of another running instance is
    // never taken.
    if (owner == search->processId && wcscmp(className, kWindowClass) == 0) {
        search->found = window;
        return FALSE;
    }
    return TRUE;
}

HWND findWindowOf(DWORD processId) {
    WindowSearch search{processId, nullptr};
    EnumWindows(checkWindow, reinterpret_cast<LPARAM>(&search));
    return search.found;
}

}  // namespace

// For a build folder of /home/b and the name "x.exe", the result is Z:\home\b\x.exe.
std::wstring buildFile(const char* name) {
    std::wstring path = L"Z:" + widen(DIALSERVER_BUILD_DIR) + L"/" + widen(name);
    for (wchar_t& c : path)
        if (c == L'/') c = L'\\';
    return path;
}

std::wstring textOf(HWND window) {
    // WM_GETTEXT is marshalled across processes; GetWindowText is not for controls.
    DWORD_PTR length = 0;
    // If this times out, length stays 0 and the text read below comes back empty.
    SendMessageTimeoutW(window, WM_GETTEXTLENGTH, 0, 0, SMTO_NORMAL, 120000, &length);
    // The extra character leaves room for the terminating zero that WM_GETTEXT writes; resizing to
    // the copied count drops it again.
    std::wstring text(length + 1, L'\0');
    DWORD_PTR copied = 0;
    SendMessageTimeoutW(window, WM_GETTEXT, length + 1, reinterpret_cast<LPARAM>(text.data()),
                        SMTO_NORMAL, 120000, &copied);
    text.resize(copied);
    return text;
}

// If the start fails, process_ and window_ stay null; window() shows this and the destructor skips
// its work.
RunningProgram::RunningProgram(const char* exeName) {
    std::wstring exe = buildFile(exeName);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    std::wstring commandLine = L"\"" + exe + L"\"";
    if (!CreateProcessW(exe.c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr,
                        nullptr, &startup, &info)) {
        ADD_FAILURE() << "cannot start " << exeName << ", error " << GetLastError();
        return;
    }
    CloseHandle(info.hThread);
    process_ = info.hProcess;
    // This waits only for the first idle moment of the message loop; the window itself is looked
    // for below.
    WaitForInputIdle(process_, 10000);
    // The window can be found while WM_CREATE is still making its controls;
    // it is complete once shown and answering messages.
    for (int i = 0; i < 200 && !(window_ && IsWindowVisible(window_)); ++i) {
        window_ = findWindowOf(info.dwProcessId);
        if (!(window_ && IsWindowVisible(window_))) Sleep(50);
    }
    DWORD_PTR ignored = 0;
    // WM_NULL does nothing except prove that the window's thread answers messages within 10 s.
    if (!window_ || !SendMessageTimeoutW(window_, WM_NULL, 0, 0, SMTO_NORMAL, 10000, &ignored))
        ADD_FAILURE() << "dialserver.exe showed no window";
}

// Asks the window to close first and terminates the process only if it is still there after 5 s.
RunningProgram::~RunningProgram() {
    if (!process_) return;
    if (WaitForSingleObject(process_, 0) == WAIT_TIMEOUT) {
        if (window_) PostMessageW(window_, WM_CLOSE, 0, 0);
        if (WaitForSingleObject(process_, 5000) == WAIT_TIMEOUT) TerminateProcess(process_, 1);
        WaitForSingleObject(process_, 5000);
    }
    CloseHandle(process_);
}

std::vector<ChildControl> RunningProgram::children() const {
    std::vector<ChildControl> result;
    // GW_CHILD followed by GW_HWNDNEXT walks the same order that child() counts in.
    for (HWND child = GetWindow(window_, GW_CHILD); child; child = GetWindow(child, GW_HWNDNEXT)) {
        ChildControl control{};
        control.handle = child;
        wchar_t className[64] = {};
        GetClassNameW(child, className, 64);
        control.className = className;
        GetWindowRect(child, &control.placeInParent);
        // GetWindowRect gives screen coordinates; mapping its two corners into the parent's client
        // area makes them comparable with layout positions.
        MapWindowPoints(nullptr, window_, reinterpret_cast<POINT*>(&control.placeInParent), 2);
        control.text = textOf(child);
        control.style = GetWindowLongW(child, GWL_STYLE);
        control.exStyle = GetWindowLongW(child, GWL_EXSTYLE);
        result.push_back(control);
    }
    return result;
}

HWND RunningProgram::child(std::size_t index) const {
    HWND child = GetWindow(window_, GW_CHILD);
    // Returns null when index is past the last child.
    for (std::size_t i = 0; child && i < index; ++i) child = GetWindow(child, GW_HWNDNEXT);
    return child;
}

// Converts with fromUtf16's default code page, which gives the GBK form that the header documents
// for field texts.
std::string RunningProgram::text(HWND control) const { return dial::fromUtf16(textOf(control)); }

void RunningProgram::setText(HWND control, const std::string& gbk) const {
    std::wstring wide = dial::toUtf16(gbk);
    DWORD_PTR ignored = 0;
    SendMessageTimeoutW(control, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(wide.c_str()), SMTO_NORMAL,
                        10000, &ignored);
}

void RunningProgram::click(HWND button) const {
    // Sent, not posted: the call returns when the click handler has finished.
    DWORD_PTR ignored = 0;
    // Builds the same WM_COMMAND that a real click sends to the parent: the control ID with
    // BN_CLICKED, and the button's handle.
    const WPARAM command = MAKEWPARAM(GetDlgCtrlID(button), BN_CLICKED);
    SendMessageTimeoutW(window_, WM_COMMAND, command, reinterpret_cast<LPARAM>(button), SMTO_NORMAL,
                        120000, &ignored);
}

bool RunningProgram::waitForExit(std::chrono::milliseconds limit) const {
    // True only if the process ended within the limit; with a null process_ the wait fails and the
    // result is false.
    return WaitForSingleObject(process_, static_cast<DWORD>(limit.count())) == WAIT_OBJECT_0;
}

}  // namespace dialtest

namespace dialtest {
namespace {
const char kStandInFolder[] = "C:\\rasdial-sim";
const char kStandInConfig[] = "C:\\rasdial-sim\\config.txt";
const char kStandInLog[] = "C:\\rasdial-sim\\log.txt";
}  // namespace

void configureStandIn(const std::string& keyValueLines) {
    CreateDirectoryA(kStandInFolder, nullptr);
    // The file is truncated first, so it holds only the given lines.
    std::ofstream(kStandInConfig, std::ios::binary | std::ios::trunc) << keyValueLines;
}

void clearStandInLog() {
    CreateDirectoryA(kStandInFolder, nullptr);
    // Opening for truncation alone empties the log; the stream closes at the end of the statement.
    std::ofstream(kStandInLog, std::ios::binary | std::ios::trunc);
}

// Each line holds start, end and exit code separated by tabs, then the command line. For example,
// "100\t250\t0\tx.exe a" gives 100, 250, 0 and "x.exe a". Lines with fewer than three fields are
// skipped.
std::vector<StandInRun> readStandInLog() {
    std::vector<StandInRun> runs;
    std::ifstream log(kStandInLog, std::ios::binary);
    std::string line;
    while (std::getline(log, line)) {
        // Strips a Windows line ending so that the last field carries no carriage return.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        std::istringstream fields(line);
        StandInRun run{};
        std::string start, end, exitCode;
        if (!std::getline(fields, start, '\t') || !std::getline(fields, end, '\t') ||
            !std::getline(fields, exitCode, '\t'))
            continue;
        std::getline(fields, run.commandLine);
        run.startMs = std::stoll(start);
        run.endMs = std::stoll(end);
        run.exitCode = std::stoi(exitCode);
        runs.push_back(run);
    }
    return runs;
}

}  // namespace dialtest
