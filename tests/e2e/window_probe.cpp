// Reads and writes the fields of the running dialserver window from outside,
// for the end-to-end tests, which drive the program over the network and
// check what it shows.
//
//   window_probe wait [SECONDS]   exit 0 once the window exists, 1 if it never does
//   window_probe fields           one line per field: ROLE <space> GBK-TEXT-AS-HEX
//   window_probe get ROLE         one field's text, as hex
//   window_probe set ROLE HEX     replaces a field's text (GBK given as hex)
//   window_probe close            asks the window to close
//   window_probe counts           the window's process from outside: "handles N",
//                              "gdi N", "user N" (what the system reports),
//                              and "listed_handles N", its entries in the
//                              system's handle list (-1 if not available)
//   window_probe version          the Windows version this process is shown,
//                              "MAJOR.MINOR" from its PEB
//
// A field read while a service cycle runs waits for the cycle to end: the
// window answers messages only between its handlers.
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/window_fields.h"
#include "base/window_layout.h"
#include "text/codepage.h"

namespace {

const wchar_t kWindowClass[] = L"DialServerMainWindow";
constexpr UINT kReplyLimitMs = 120000;

bool fromHex(const char* hex, std::string& bytes) {
    const std::size_t length = std::strlen(hex);
    if (length % 2 != 0) return false;
    for (std::size_t i = 0; i < length; i += 2) {
        char pair[3] = {hex[i], hex[i + 1], '\0'};
        char* end = nullptr;
        const unsigned long value = std::strtoul(pair, &end, 16);
        if (*end != '\0') return false;
        bytes.push_back(static_cast<char>(value));
    }
    return true;
}

// Marshalled across processes, unlike GetWindowText on another's control.
std::string textOf(HWND control) {
    DWORD_PTR length = 0;
    if (!SendMessageTimeoutW(control, WM_GETTEXTLENGTH, 0, 0, SMTO_NORMAL, kReplyLimitMs, &length))
        return {};
    std::wstring text(length + 1, L'\0');
    DWORD_PTR copied = 0;
    SendMessageTimeoutW(control, WM_GETTEXT, length + 1, reinterpret_cast<LPARAM>(text.data()),
                        SMTO_NORMAL, kReplyLimitMs, &copied);
    text.resize(copied);
    return dial::fromUtf16(text);
}

HWND controlOf(HWND window, const char* role) {
    int id = dial::kFirstControlId;
    for (const dial::ControlSpec& item : dial::kControls) {
        if (item.field && dial::fieldName(*item.field) == role) return GetDlgItem(window, id);
        ++id;
    }
    return nullptr;
}

int printFields(HWND window) {
    int id = dial::kFirstControlId;
    for (const dial::ControlSpec& item : dial::kControls) {
        const int controlId = id++;
        if (!item.field) continue;
        HWND control = GetDlgItem(window, controlId);
        if (!control) return 1;
        const std::string_view name = dial::fieldName(*item.field);
        std::printf("%.*s ", static_cast<int>(name.size()), name.data());
        for (unsigned char c : textOf(control)) std::printf("%02x", c);
        std::printf("\n");
    }
    return 0;
}

// SystemHandleInformation of NtQuerySystemInformation, 32-bit layout.
struct HandleEntry {
    ULONG ownerPid;
    BYTE objectType;
    BYTE flags;
    USHORT value;
    PVOID object;
    ACCESS_MASK access;
};
struct HandleList {
    ULONG count;
    HandleEntry entries[1];
};

long listedHandles(DWORD pid) {
    using Query = LONG(WINAPI*)(ULONG, PVOID, ULONG, PULONG);
    const auto query = reinterpret_cast<Query>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQuerySystemInformation")));
    if (!query) return -1;
    constexpr ULONG kSystemHandleInformation = 16;
    constexpr LONG kLengthMismatch = static_cast<LONG>(0xC0000004);
    std::string buffer(1 << 16, '\0');
    for (;;) {
        ULONG needed = 0;
        const LONG status = query(kSystemHandleInformation, buffer.data(), static_cast<ULONG>(buffer.size()), &needed);
        if (status == kLengthMismatch && buffer.size() < (1u << 28)) {
            buffer.resize(std::max<std::size_t>(buffer.size() * 2, needed));
            continue;
        }
        if (status != 0) return -1;
        const auto* list = reinterpret_cast<const HandleList*>(buffer.data());
        long count = 0;
        for (ULONG i = 0; i < list->count; ++i)
            if (list->entries[i].ownerPid == pid) ++count;
        return count;
    }
}

int printCounts(HWND window) {
    DWORD pid = 0;
    GetWindowThreadProcessId(window, &pid);
    HANDLE process = OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, pid);
    if (!process) {
        std::fprintf(stderr, "window_probe: cannot open process %lu: error %lu\n", pid, GetLastError());
        return 1;
    }
    DWORD handles = 0;
    const BOOL counted = GetProcessHandleCount(process, &handles);
    std::printf("handles %ld\n", counted ? static_cast<long>(handles) : -1L);
    std::printf("gdi %lu\n", GetGuiResources(process, GR_GDIOBJECTS));
    std::printf("user %lu\n", GetGuiResources(process, GR_USEROBJECTS));
    std::printf("listed_handles %ld\n", listedHandles(pid));
    CloseHandle(process);
    return 0;
}

int printVersion() {
    // The PEB's address sits at 0x30 in a 32-bit TEB.
    const auto* teb = reinterpret_cast<const unsigned char*>(NtCurrentTeb());
    const unsigned char* peb = nullptr;
    std::memcpy(&peb, teb + 0x30, sizeof peb);
    ULONG major = 0, minor = 0;
    std::memcpy(&major, peb + 0xA4, sizeof major);
    std::memcpy(&minor, peb + 0xA8, sizeof minor);
    std::printf("%lu.%lu\n", major, minor);
    return 0;
}

int usage() {
    std::fprintf(stderr,
                 "usage: window_probe wait [SECONDS] | fields | get ROLE | set ROLE HEX | close | counts | version\n");
    return 64;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return usage();
    const std::string command = argv[1];
    if (command == "version") return printVersion();
    if (command == "wait") {
        const double seconds = argc > 2 ? std::strtod(argv[2], nullptr) : 10;
        for (double waited = 0; waited < seconds; waited += 0.05) {
            if (FindWindowW(kWindowClass, nullptr)) return 0;
            Sleep(50);
        }
        return 1;
    }
    HWND window = FindWindowW(kWindowClass, nullptr);
    if (!window) {
        std::fprintf(stderr, "window_probe: no dialserver window\n");
        return 1;
    }
    if (command == "fields") return printFields(window);
    if (command == "get" && argc == 3) {
        HWND control = controlOf(window, argv[2]);
        if (!control) return usage();
        for (unsigned char c : textOf(control)) std::printf("%02x", c);
        std::printf("\n");
        return 0;
    }
    if (command == "set" && argc == 4) {
        HWND control = controlOf(window, argv[2]);
        std::string gbk;
        if (!control || !fromHex(argv[3], gbk)) return usage();
        const std::wstring wide = dial::toUtf16(gbk);
        DWORD_PTR ignored = 0;
        return SendMessageTimeoutW(control, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(wide.c_str()),
                                   SMTO_NORMAL, kReplyLimitMs, &ignored)
                   ? 0
                   : 1;
    }
    if (command == "counts") return printCounts(window);
    if (command == "close") return PostMessageW(window, WM_CLOSE, 0, 0) ? 0 : 1;
    return usage();
}
