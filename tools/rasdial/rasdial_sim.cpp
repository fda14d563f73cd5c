// Simulated dial-up entry, installed as rasdial.exe in the test prefix's
// system32. For tests and the demo only; it never touches a real connection
// and says so in its output.
//
//   rasdial ENTRY USER PASS   "connects"
//   rasdial ENTRY USER        asks for the password on standard input
//   rasdial ENTRY             "connects" with saved credentials
//   rasdial ENTRY /disconnect hangs up (also /d)
//   rasdial                   lists no connections
//
// C:\rasdial-sim\config.txt, read on every run, key=value lines (a missing
// file or key keeps the default):
//   delay_ms=300        time the run takes, spent between its output lines
//   mode=ok             ok | fail | flood | nul | badgbk
//                       fail:   error text on stderr, exit code 691
//                       flood:  flood_bytes of output in many small writes
//                       nul:    a NUL byte in the middle of the output
//                       badgbk: bytes that are not valid GBK
//   flood_bytes=10485760
//
// The environment variable RASDIAL_SIM_DIR names another folder for both
// files, so that tests running side by side do not share them.
//
// C:\rasdial-sim\log.txt gets one line per run, fields separated by one tab:
//   START_MS <TAB> END_MS <TAB> EXIT_CODE <TAB> COMMAND_LINE <CR LF>
// START_MS and END_MS are milliseconds since 1970-01-01 UTC; COMMAND_LINE is
// the command line exactly as received, in UTF-8, last so that it may hold
// tabs itself.
#include <windows.h>
#include <shellapi.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "text/codepage.h"

namespace {

std::wstring simFolder() {
    wchar_t folder[MAX_PATH] = {};
    const DWORD length = GetEnvironmentVariableW(L"RASDIAL_SIM_DIR", folder, MAX_PATH);
    if (length == 0 || length >= MAX_PATH) return L"C:\\rasdial-sim";
    return folder;
}

std::int64_t unixMilliseconds() {
    FILETIME ft{};
    GetSystemTimeAsFileTime(&ft);
    const std::uint64_t ticks = (std::uint64_t{ft.dwHighDateTime} << 32) | ft.dwLowDateTime;
    return static_cast<std::int64_t>((ticks - 116444736000000000ULL) / 10000);
}

struct Config {
    unsigned delayMs = 300;
    std::string mode = "ok";
    std::uint64_t floodBytes = 10u * 1024 * 1024;
};

std::string trimmed(const std::string& text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return {};
    const auto last = text.find_last_not_of(" \t\r\n");
    return text.substr(first, last - first + 1);
}

Config readConfig() {
    Config config;
    FILE* file = _wfopen((simFolder() + L"\\config.txt").c_str(), L"rb");
    if (!file) return config;
    char line[512];
    while (std::fgets(line, sizeof line, file)) {
        const std::string text = line;
        const auto eq = text.find('=');
        if (eq == std::string::npos) continue;
        const std::string key = trimmed(text.substr(0, eq));
        const std::string value = trimmed(text.substr(eq + 1));
        if (key == "delay_ms") config.delayMs = static_cast<unsigned>(std::strtoul(value.c_str(), nullptr, 10));
        if (key == "mode") config.mode = value;
        if (key == "flood_bytes") config.floodBytes = std::strtoull(value.c_str(), nullptr, 10);
    }
    std::fclose(file);
    return config;
}

void writeTo(DWORD which, const std::string& bytes) {
    HANDLE out = GetStdHandle(which);
    DWORD written = 0;
    if (out && out != INVALID_HANDLE_VALUE && !bytes.empty())
        WriteFile(out, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
}
void say(const std::string& bytes) { writeTo(STD_OUTPUT_HANDLE, bytes); }

// GBK texts of the simulation.
const std::string kBanner =
    "[\xC4\xA3\xC4\xE2] \xB2\xE2\xCA\xD4\xD3\xC3\xB5\xC4\xB2\xA6\xBA\xC5\xC4\xA3\xC4\xE2"
    "\xB3\xCC\xD0\xF2\xA3\xAC\xB2\xBB\xCA\xC7\xD5\xE6\xB5\xC4 rasdial\xA1\xA3\r\n";  // [模拟] 测试用的拨号模拟程序，不是真的 rasdial。
const std::string kConnecting = "\xD5\xFD\xD4\xDA\xC1\xAC\xBD\xD3\xB5\xBD ";  // 正在连接到
const std::string kVerifying =
    "\xD5\xFD\xD4\xDA\xD1\xE9\xD6\xA4\xD3\xC3\xBB\xA7\xC3\xFB\xBA\xCD\xC3\xDC\xC2\xEB..."
    "\r\n";  // 正在验证用户名和密码...
const std::string kConnected = "\xD2\xD1\xC1\xAC\xBD\xD3\xB5\xBD ";  // 已连接到
const std::string kDisconnecting = "\xD5\xFD\xD4\xDA\xB6\xCF\xBF\xAA ";  // 正在断开
const std::string kDisconnected = "\xD2\xD1\xB6\xCF\xBF\xAA\xA1\xA3\r\n";  // 已断开。
const std::string kDone = "\xC3\xFC\xC1\xEE\xD2\xD1\xCD\xEA\xB3\xC9\xA1\xA3\r\n";  // 命令已完成。
const std::string kNoConnections = "\xC3\xBB\xD3\xD0\xC1\xAC\xBD\xD3\xA1\xA3\r\n";  // 没有连接。
const std::string kPasswordPrompt = "\xC7\xEB\xCA\xE4\xC8\xEB\xC3\xDC\xC2\xEB: ";  // 请输入密码:
const std::string kNoPassword = "\xC3\xBB\xD3\xD0\xCA\xE4\xC8\xEB\xC3\xDC\xC2\xEB\xA1\xA3\r\n";  // 没有输入密码。
const std::string kFailure =
    "[\xC4\xA3\xC4\xE2] \xD4\xB6\xB3\xCC\xB7\xC3\xCE\xCA\xB4\xED\xCE\xF3 691 - "
    "\xD3\xC3\xBB\xA7\xC3\xFB\xBB\xF2\xC3\xDC\xC2\xEB\xCE\xDE\xD0\xA7\xA1\xA3\r\n";  // [模拟] 远程访问错误 691 - 用户名或密码无效。
const std::string kFloodLine =
    "[\xC4\xA3\xC4\xE2] \xB4\xF3\xC1\xBF\xCA\xE4\xB3\xF6 0123456789abcdef\r\n";  // [模拟] 大量输出 0123456789abcdef
const std::string kBadGbk = "\x81\x20\xFF\x80\xFE\x7F\r\n";  // no GBK reading

void flood(std::uint64_t bytes) {
    std::string block;
    while (block.size() < 4096) block += kFloodLine;
    while (bytes > 0) {
        const std::size_t n = bytes < block.size() ? static_cast<std::size_t>(bytes) : block.size();
        say(block.substr(0, n));
        bytes -= n;
    }
}

// Reads one line from standard input; false at its end.
bool readLine(std::string& line) {
    HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
    line.clear();
    if (!in || in == INVALID_HANDLE_VALUE) return false;
    for (;;) {
        char c = 0;
        DWORD got = 0;
        if (!ReadFile(in, &c, 1, &got, nullptr) || got == 0) return !line.empty();
        if (c == '\n') return true;
        if (c != '\r') line += c;
    }
}

int run(const std::vector<std::wstring>& args, const Config& config) {
    const unsigned halfDelay = config.delayMs / 2;
    say(kBanner);
    if (args.empty()) {
        say(kNoConnections);
        return 0;
    }
    const std::string entry = dial::fromUtf16(args[0], dial::kCodePageGbk);
    const bool hangUp = args.size() >= 2 && (lstrcmpiW(args[1].c_str(), L"/disconnect") == 0 ||
                                             lstrcmpiW(args[1].c_str(), L"/d") == 0);
    if (!hangUp && args.size() == 2) {
        say(kPasswordPrompt);
        std::string password;
        if (!readLine(password)) {
            say("\r\n" + kNoPassword);
            return 703;
        }
        say("\r\n");
    }
    say((hangUp ? kDisconnecting : kConnecting) + entry + "...\r\n");
    if (config.mode == "nul") say(std::string("before NUL\0after NUL\r\n", 22));
    if (config.mode == "badgbk") say(kBadGbk);
    Sleep(halfDelay);
    if (!hangUp) say(kVerifying);
    if (config.mode == "flood") flood(config.floodBytes);
    Sleep(config.delayMs - halfDelay);
    if (config.mode == "fail") {
        writeTo(STD_ERROR_HANDLE, kFailure);
        return 691;
    }
    say(hangUp ? entry + " " + kDisconnected : kConnected + entry + "\xA1\xA3\r\n");  // 。
    say(kDone);
    return 0;
}

void appendLog(std::int64_t startMs, std::int64_t endMs, int exitCode, const std::string& commandLine) {
    const std::wstring folder = simFolder();
    CreateDirectoryW(folder.c_str(), nullptr);
    FILE* file = _wfopen((folder + L"\\log.txt").c_str(), L"ab");
    if (!file) return;
    std::fprintf(file, "%lld\t%lld\t%d\t%s\r\n", static_cast<long long>(startMs),
                 static_cast<long long>(endMs), exitCode, commandLine.c_str());
    std::fclose(file);
}

}  // namespace

int main() {
    const std::int64_t startMs = unixMilliseconds();
    const std::wstring commandLine = GetCommandLineW();
    int argc = 0;
    wchar_t** argv = CommandLineToArgvW(commandLine.c_str(), &argc);
    std::vector<std::wstring> args;
    for (int i = 1; argv && i < argc; ++i) args.emplace_back(argv[i]);
    if (argv) LocalFree(argv);

    const int exitCode = run(args, readConfig());
    appendLog(startMs, unixMilliseconds(), exitCode, dial::fromUtf16(commandLine, dial::kCodePageUtf8));
    return exitCode;
}
