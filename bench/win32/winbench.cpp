// Measurements that must run inside Wine. scripts/bench drives it and reads
// the key=value lines it prints.
//
//   winbench webread URL REPS     webRequest against a bare WinINet loop, alternating
//   winbench probe URL REPS       ICMP echo to 127.0.0.1 and the node-log GET, timed
//   winbench runner REPS          the console runner against bare process starts
//   winbench poll MODE SECONDS    a polling loop alone: sleep | peek | full
//   winbench start EXE [PORT]     start a program; time its window and its port;
//                                 close it after a line (or the end) on stdin
//   winbench sleep MS             a child that only waits
#include <winsock2.h>
#include <windows.h>
#include <wininet.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "dial/console_runner_win32.h"
#include "service/icmp_pinger_win32.h"
#include "service/node_log_client_win32.h"

namespace {

// Milliseconds from the performance counter; the frequency is read once, on the first call, and
// kept.
double nowMs() {
    static LARGE_INTEGER frequency = [] {
        LARGE_INTEGER f;
        QueryPerformanceFrequency(&f);
        return f;
    }();
    LARGE_INTEGER counter;
    QueryPerformanceCounter(&counter);
    return 1000.0 * static_cast<double>(counter.QuadPart) / static_cast<double>(frequency.QuadPart);
}

// This process's user + kernel time.
double cpuMs() {
    FILETIME created, exited, kernel, user;
    GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user);
    // FILETIME counts 100 ns units, so dividing by 10 000 gives ms: 150 000 units is 15 ms.
    auto ms = [](const FILETIME& t) {
        return static_cast<double>((static_cast<unsigned long long>(t.dwHighDateTime) << 32) |
                                   t.dwLowDateTime) / 10000.0;
    };
    return ms(kernel) + ms(user);
}

// Sorts a copy; -1 for no values. Values 4, 1, 3, 2 sort to 1, 2, 3, 4 and give (2 + 3) / 2 = 2.5;
// an odd count takes the middle one.
double median(std::vector<double> values) {
    if (values.empty()) return -1;
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Three lines per series: NAME_median_ms, NAME_min_ms (-1 when empty) and NAME_samples with every
// value in order, comma-separated.
void printSeries(const char* name, const std::vector<double>& values) {
    std::printf("%s_median_ms=%.3f\n", name, median(values));
    std::printf("%s_min_ms=%.3f\n", name, values.empty() ? -1 : *std::min_element(values.begin(), values.end()));
    std::printf("%s_samples=", name);
    for (std::size_t i = 0; i < values.size(); ++i) std::printf(i ? ",%.3f" : "%.3f", values[i]);
    std::printf("\n");
}

// The plainest read of the URL's body: the same WinINet calls, 1024 or
// `readSize` bytes a read, into a string reserved up front.
std::size_t bareRead(const std::string& host, int port, const std::string& path, DWORD flags,
                     DWORD readSize) {
    HINTERNET internet = InternetOpenA("bench", INTERNET_OPEN_TYPE_DIRECT, nullptr, nullptr, 0);
    HINTERNET connection =
        InternetConnectA(internet, host.c_str(), static_cast<INTERNET_PORT>(port), nullptr,
                         nullptr, INTERNET_SERVICE_HTTP, 0, 0);
    HINTERNET request = HttpOpenRequestA(connection, "GET", path.c_str(), "HTTP/1.1", nullptr,
                                         nullptr, flags, 0);
    std::string body;
    // 80 MiB up front, so the timed reads never pay for the string growing.
    body.reserve(80u << 20);
    // A failed open or send leaves the body empty, and 0 comes back.
    if (request && HttpSendRequestA(request, nullptr, 0, nullptr, 0)) {
        std::vector<char> buffer(readSize);
        for (;;) {
            DWORD got = 0;
            // A failed read or a read of zero bytes ends the body.
            if (!InternetReadFile(request, buffer.data(), readSize, &got) || got == 0) break;
            body.append(buffer.data(), got);
        }
    }
    // Handles close from the innermost out.
    InternetCloseHandle(request);
    InternetCloseHandle(connection);
    InternetCloseHandle(internet);
    return body.size();
}

// The node-log GET as the program makes it, with the program's chunk size.
dial::ByteBuffer nodeLogGet(const std::string& url) {
    // 1048576 bytes is the chunk size passed to the client.
    dial::WinInetNodeLogClient client(1048576);
    return client.get(url);
}

int webread(const std::string& url, int reps) {
    // http://HOST:PORT/PATH only.
    const std::string rest = url.substr(7);
    // The first seven characters are skipped unread; host and port end at the first '/'.
    const std::string hostPort = rest.substr(0, rest.find('/'));
    const std::string path = rest.substr(rest.find('/'));
    const std::string host = hostPort.substr(0, hostPort.find(':'));
    const int port = std::atoi(hostPort.substr(hostPort.find(':') + 1).c_str());
    const DWORD plainFlags = INTERNET_FLAG_RELOAD | INTERNET_FLAG_NO_CACHE_WRITE;
    const DWORD requestFlags =  // as webRequest asks for a GET
        INTERNET_FLAG_RELOAD | INTERNET_FLAG_NEED_FILE | INTERNET_FLAG_IGNORE_REDIRECT_TO_HTTPS;

    // Wall time and this process's CPU time of each read, in turns.
    std::vector<double> wall[4], cpu[4];
    std::size_t bytes[4] = {};
    // Each repetition runs all four kinds in turn, so drift in the server or the machine falls on
    // all of them alike.
    for (int rep = 0; rep < reps; ++rep) {
        for (int kind = 0; kind < 4; ++kind) {
            const double t = nowMs();
            const double c = cpuMs();
            switch (kind) {
            // Kind 0 is bare with plain flags, 1 the client's GET, 2 bare with webRequest's flags,
            // 3 plain flags with 64 KiB reads.
            case 0: bytes[kind] = bareRead(host, port, path, plainFlags, 1024); break;
            case 1: bytes[kind] = nodeLogGet(url).size(); break;
            case 2: bytes[kind] = bareRead(host, port, path, requestFlags, 1024); break;
            default: bytes[kind] = bareRead(host, port, path, plainFlags, 65536); break;
            }
            cpu[kind].push_back(cpuMs() - c);
            wall[kind].push_back(nowMs() - t);
        }
    }
    const std::size_t bareBytes = bytes[0], webBytes = bytes[1];
    // Byte counts are cast to unsigned to match %u.
    std::printf("bare_bytes=%u\nweb_bytes=%u\n", static_cast<unsigned>(bareBytes),
                static_cast<unsigned>(webBytes));
    const char* names[4] = {"bare", "web", "bare_same_flags", "bare_64k"};
    for (int kind = 0; kind < 4; ++kind) {
        printSeries(names[kind], wall[kind]);
        printSeries((std::string(names[kind]) + "_cpu").c_str(), cpu[kind]);
    }
    // Succeeds only when the bare and client reads of the last repetition gave the same non-zero
    // byte count.
    return bareBytes == webBytes && webBytes > 0 ? 0 : 1;
}

int probe(const std::string& url, int reps) {
    WSADATA wsa;
    // Winsock is started before the pinger and the client are used.
    WSAStartup(MAKEWORD(2, 2), &wsa);
    dial::IcmpPinger pinger;
    std::vector<double> ping, http;
    double pingCpu = 0, httpCpu = 0;
    int failures = 0;
    for (int rep = 0; rep < reps; ++rep) {
        double t = nowMs();
        double c = cpuMs();
        // A negative ping result or an empty body each counts as one failure; the timings are kept
        // either way.
        if (pinger.ping("127.0.0.1", 1000) < 0) ++failures;
        pingCpu += cpuMs() - c;
        ping.push_back(nowMs() - t);
        t = nowMs();
        c = cpuMs();
        if (nodeLogGet(url).empty()) ++failures;
        httpCpu += cpuMs() - c;
        http.push_back(nowMs() - t);
    }
    printSeries("ping", ping);
    printSeries("http", http);
    // CPU time is a mean per repetition, not a series.
    std::printf("ping_cpu_ms=%.3f\nhttp_cpu_ms=%.3f\n", pingCpu / reps, httpCpu / reps);
    std::printf("failures=%d\n", failures);
    return failures ? 1 : 0;
}

int runner(int reps) {
    // Both programs are started by full path from the system directory.
    wchar_t system[MAX_PATH];
    GetSystemDirectoryW(system, MAX_PATH);
    const std::wstring rasdial = std::wstring(system) + L"\\rasdial.exe";
    const std::wstring interpreter = std::wstring(system) + L"\\cmd.exe";
    std::vector<double> viaRunner, bareInterpreter, bareStart;
    for (int rep = 0; rep < reps; ++rep) {
        double t = nowMs();
        // Three starts a repetition: through runConsoleCommand, the same cmd line started
        // directly, and rasdial.exe started directly, each timed from before the start to its
        // exit.
        dial::runConsoleCommand("cmd /c rasdial VadaDOZO /disconnect", nullptr, 936, 0x601);
        viaRunner.push_back(nowMs() - t);

        // The same interpreter line, started and waited for with nothing captured.
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        startup.dwFlags = STARTF_USESHOWWINDOW;
        startup.wShowWindow = SW_HIDE;
        PROCESS_INFORMATION process{};
        // CreateProcessW may write into the command line, so it lives in a writable wstring; the
        // program path is passed separately.
        std::wstring interpreterLine = L" /c cmd /c rasdial VadaDOZO /disconnect";
        t = nowMs();
        if (CreateProcessW(interpreter.c_str(), interpreterLine.data(), nullptr, nullptr, FALSE, 0,
                           nullptr, nullptr, &startup, &process)) {
            WaitForSingleObject(process.hProcess, INFINITE);
            CloseHandle(process.hProcess);
            CloseHandle(process.hThread);
        }
        bareInterpreter.push_back(nowMs() - t);

        // One process alone: the stand-in itself.
        std::wstring commandLine = L"rasdial.exe VadaDOZO /disconnect";
        t = nowMs();
        // Reuses the startup block from the interpreter start unchanged.
        if (CreateProcessW(rasdial.c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0,
                           nullptr, nullptr, &startup, &process)) {
            WaitForSingleObject(process.hProcess, INFINITE);
            CloseHandle(process.hProcess);
            CloseHandle(process.hThread);
        }
        bareStart.push_back(nowMs() - t);
    }
    printSeries("runner", viaRunner);
    printSeries("bare_interpreter", bareInterpreter);
    printSeries("bare_process", bareStart);

    // As from a windowed program, which has no console: each command then
    // gets a console of its own. This process's CPU time too, against the
    // same start waited for without polling.
    FreeConsole();
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    // NUL, opened inheritable, becomes all three standard handles, and the bare start inherits
    // handles, so the child has standard handles without a console.
    HANDLE nul = CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                             &inheritable, OPEN_EXISTING, 0, nullptr);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESHOWWINDOW | STARTF_USESTDHANDLES;
    startup.wShowWindow = SW_HIDE;
    startup.hStdInput = startup.hStdOutput = startup.hStdError = nul;
    PROCESS_INFORMATION process{};
    std::vector<double> detached, detachedCpu, bareCpu;
    for (int rep = 0; rep < reps; ++rep) {
        double t = nowMs();
        double c = cpuMs();
        dial::runConsoleCommand("cmd /c rasdial VadaDOZO /disconnect", nullptr, 936, 0x601);
        detachedCpu.push_back(cpuMs() - c);
        detached.push_back(nowMs() - t);

        std::wstring interpreterLine = L" /c cmd /c rasdial VadaDOZO /disconnect";
        c = cpuMs();
        // Only CPU time is taken for the bare start in this phase; its wall time is not recorded.
        if (CreateProcessW(interpreter.c_str(), interpreterLine.data(), nullptr, nullptr, TRUE, 0,
                           nullptr, nullptr, &startup, &process)) {
            WaitForSingleObject(process.hProcess, INFINITE);
            CloseHandle(process.hProcess);
            CloseHandle(process.hThread);
        }
        bareCpu.push_back(cpuMs() - c);
    }
    printSeries("runner_without_console", detached);
    // Sums over all repetitions: CPU times come in 10 ms steps.
    double runnerSum = 0, bareSum = 0;
    for (double v : detachedCpu) runnerSum += v;
    for (double v : bareCpu) bareSum += v;
    // Means per repetition of the summed CPU times.
    std::printf("runner_without_console_cpu_ms=%.3f\nbare_interpreter_without_console_cpu_ms=%.3f\n",
                runnerSum / reps, bareSum / reps);
    return 0;
}

// The console runner's loop without the runner: a 1 ms sleep, plus the
// pipe peek, plus the exit-code test, as asked.
int poll(const std::string& mode, double seconds) {
    // Nothing in this code writes to writeEnd, so PeekNamedPipe finds nothing waiting and only the
    // call's own cost is measured.
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE readEnd = nullptr, writeEnd = nullptr;
    CreatePipe(&readEnd, &writeEnd, &inheritable, 0);
    wchar_t self[MAX_PATH];
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    // The child sleeps 5 s longer than the loop runs, so it is alive through every exit-code test:
    // 10 s gives "sleep 15000".
    std::wstring commandLine = L"winbench.exe sleep " + std::to_wstring(static_cast<int>(seconds * 1000) + 5000);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION child{};
    CreateProcessW(self, commandLine.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr,
                   nullptr, &startup, &child);
    // Printed and flushed once the child is up, so the driver knows when polling begins.
    std::printf("poll_ready=1\n");
    std::fflush(stdout);

    // "sleep" does only Sleep(1), "full" adds PeekNamedPipe and GetExitCodeProcess, and any other
    // mode adds only PeekNamedPipe.
    const bool peek = mode != "sleep";
    const bool exitTest = mode == "full";
    long passes = 0;
    const double end = nowMs() + seconds * 1000;
    while (nowMs() < end) {
        if (peek) {
            DWORD waiting = 0;
            PeekNamedPipe(readEnd, nullptr, 0, nullptr, &waiting, nullptr);
        }
        if (exitTest) {
            DWORD code = 0;
            GetExitCodeProcess(child.hProcess, &code);
        }
        Sleep(1);
        ++passes;
    }
    // Mean time per pass: 10 s with 5000 passes gives 2 ms.
    std::printf("poll_passes=%ld\npoll_pass_ms=%.4f\n", passes, seconds * 1000 / passes);
    // Killed rather than waited for, as it would sleep on past the loop.
    TerminateProcess(child.hProcess, 0);
    CloseHandle(child.hProcess);
    CloseHandle(child.hThread);
    return 0;
}

// The process to look for, and the first visible window found for it, nullptr until then.
struct WindowSearch {
    DWORD processId;
    HWND found;
};

// EnumWindows stops at the first FALSE, so the first visible top-level window owned by the process
// is kept.
BOOL CALLBACK findVisibleWindow(HWND window, LPARAM param) {
    auto* search = reinterpret_cast<WindowSearch*>(param);
    DWORD owner = 0;
    GetWindowThreadProcessId(window, &owner);
    if (owner == search->processId && IsWindowVisible(window)) {
        search->found = window;
        return FALSE;
    }
    return TRUE;
}

bool portAccepts(int port) {
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<u_short>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    closesocket(s);
    return ok;
}

int start(const std::wstring& exe, int port) {
    WSADATA wsa;
    WSAStartup(MAKEWORD(2, 2), &wsa);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    // The path in quotes as the command line, so a path with spaces stays one argument.
    std::wstring commandLine = L"\"" + exe + L"\"";
    const double t0 = nowMs();
    if (!CreateProcessW(exe.c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr,
                        nullptr, &startup, &process)) {
        std::printf("start_error=%lu\n", GetLastError());
        return 1;
    }
    WindowSearch search{process.dwProcessId, nullptr};
    // Without a port the port time starts at 0, so only the window is waited for.
    double windowMs = -1, portMs = port > 0 ? -1 : 0;
    // Polls every 1 ms for up to 30 s; a time still -1 after that means it never appeared.
    while (nowMs() - t0 < 30000 && (windowMs < 0 || portMs < 0)) {
        if (windowMs < 0) {
            EnumWindows(findVisibleWindow, reinterpret_cast<LPARAM>(&search));
            if (search.found) windowMs = nowMs() - t0;
        }
        if (portMs < 0 && portAccepts(port)) portMs = nowMs() - t0;
        if (windowMs < 0 || portMs < 0) Sleep(1);
    }
    // ready_ms is the later of the two, or -1 when either was not seen.
    std::printf("window_ms=%.3f\nport_ms=%.3f\nready_ms=%.3f\n", windowMs, portMs,
                std::max(windowMs, portMs));
    std::printf("started=1\n");
    std::fflush(stdout);

    // Held open until the driver has read the process's memory.
    char line[16];
    DWORD got = 0;
    // Returns on a line, at end of input, or once 16 bytes are in.
    ReadFile(GetStdHandle(STD_INPUT_HANDLE), line, sizeof line, &got, nullptr);
    // Asks the window to close; a program still running 5 s later is killed.
    if (search.found) PostMessageW(search.found, WM_CLOSE, 0, 0);
    if (WaitForSingleObject(process.hProcess, 5000) != WAIT_OBJECT_0)
        TerminateProcess(process.hProcess, 1);
    CloseHandle(process.hProcess);
    CloseHandle(process.hThread);
    // Succeeds only when both the window and the port were seen.
    return windowMs >= 0 && portMs >= 0 ? 0 : 1;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    // Narrows each wide character to char, which keeps ASCII arguments intact; start takes its
    // program path straight from argv, so a wide path is passed unchanged.
    auto arg = [&](int i) -> std::string {
        if (i >= argc) return {};
        std::wstring w = argv[i];
        return std::string(w.begin(), w.end());
    };
    const std::string command = arg(1);
    if (command == "webread" && argc >= 4) return webread(arg(2), std::atoi(arg(3).c_str()));
    if (command == "probe" && argc >= 4) return probe(arg(2), std::atoi(arg(3).c_str()));
    if (command == "runner" && argc >= 3) return runner(std::atoi(arg(2).c_str()));
    if (command == "poll" && argc >= 4) return poll(arg(2), std::atof(arg(3).c_str()));
    if (command == "start" && argc >= 3) return start(argv[2], argc >= 4 ? std::atoi(arg(3).c_str()) : 0);
    if (command == "sleep" && argc >= 3) {
        Sleep(static_cast<DWORD>(std::atoi(arg(2).c_str())));
        return 0;
    }
    std::fprintf(stderr, "usage: winbench webread|probe|runner|poll|start|sleep ...\n");
    // 64 for a usage error.
    return 64;
}
