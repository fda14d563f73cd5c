#include "dial/console_runner_win32.h"

#include <shlobj.h>

#include "base/handle_win32.h"
#include "dial/console_command.h"
#include "text/codepage.h"

namespace dial {

namespace {

constexpr DWORD kLeftoverReadBytes = 65536;

ByteBuffer systemFolderWide() {
    wchar_t folder[MAX_PATH] = {};
    SHGetSpecialFolderPathW(nullptr, folder, CSIDL_SYSTEM, FALSE);
    return ByteBuffer(reinterpret_cast<const char*>(folder),
                      static_cast<std::size_t>(lstrlenW(folder)) * sizeof(wchar_t));
}

// Reads every byte waiting in the pipe now. Returns false when the observer
// asked to stop.
bool readWaitingOutput(HANDLE readEnd, ByteBuffer& collected, const ChunkObserver& observer,
                       OutputForm form, unsigned codePage, bool& sawNothing) {
    DWORD waiting = 0;
    sawNothing = true;
    if (!PeekNamedPipe(readEnd, nullptr, 0, nullptr, &waiting, nullptr)) {
        // Every writer has gone: a read can no longer block, and takes what
        // is left, if anything.
        if (GetLastError() != ERROR_BROKEN_PIPE) return true;
        waiting = kLeftoverReadBytes;
    } else if (static_cast<LONG>(waiting) <= 0) {
        return true;
    }
    ByteBuffer chunk(waiting, '\0');
    DWORD got = 0;
    if (!ReadFile(readEnd, chunk.data(), waiting, &got, nullptr) || got == 0) return true;
    sawNothing = false;
    chunk.resize(got);
    collected += chunk;
    if (!observer) return true;
    ByteBuffer observed =
        form == OutputForm::wide ? multiByteToWide(chunk, codePage) : chunk + '\0';
    return observer(observed.empty() ? nullptr : observed.data()) == 0;
}

}  // namespace

ByteBuffer captureConsoleOutput(std::string_view commandWide, const ChunkObserver& observer,
                                OutputForm form, unsigned codePage, int osVersionWord) {
    SECURITY_ATTRIBUTES inheritable{};
    inheritable.nLength = sizeof inheritable;
    inheritable.lpSecurityDescriptor = nullptr;
    inheritable.bInheritHandle = TRUE;

    UniqueKernelHandle readEnd;
    UniqueKernelHandle writeEnd;
    if (!CreatePipe(readEnd.put(), writeEnd.put(), &inheritable, 0)) return {};
    // The child needs only the write end. Holding the read end as well, it
    // would keep the pipe open after we stop reading and block on a full pipe.
    SetHandleInformation(readEnd.get(), HANDLE_FLAG_INHERIT, 0);

    // An empty input of its own: given the pipe's read end, a child that
    // reads input would eat its own output.
    UniqueKernelHandle emptyInput(CreateFileW(L"NUL", GENERIC_READ,
                                              FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                                              OPEN_EXISTING, 0, nullptr));
    if (emptyInput.get() == INVALID_HANDLE_VALUE) emptyInput.release();

    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
    startup.wShowWindow = SW_HIDE;
    startup.hStdInput = emptyInput.get();
    startup.hStdOutput = writeEnd.get();
    startup.hStdError = writeEnd.get();

    ByteBuffer path = interpreterPath(systemFolderWide(), osVersionWord, codePage);
    ByteBuffer commandLine = interpreterCommandLine(commandWide, codePage);

    PROCESS_INFORMATION process{};
    const BOOL started = CreateProcessW(
        reinterpret_cast<const wchar_t*>(path.c_str()),
        reinterpret_cast<wchar_t*>(commandLine.data()), &inheritable, nullptr, TRUE, 0, nullptr,
        nullptr, &startup, &process);
    writeEnd.reset();
    emptyInput.reset();
    if (!started) return {};

    UniqueKernelHandle child(process.hProcess);
    CloseHandle(process.hThread);
    WaitForInputIdle(child.get(), 1000);

    ByteBuffer collected;
    bool stopped = false;
    for (;;) {
        bool sawNothing = true;
        if (!readWaitingOutput(readEnd.get(), collected, observer, form, codePage,
                               sawNothing)) {
            stopped = true;
            break;
        }
        if (sawNothing) {
            DWORD exitCode = STILL_ACTIVE;
            GetExitCodeProcess(child.get(), &exitCode);
            if (exitCode != STILL_ACTIVE) break;
        }
        Sleep(1);
    }
    // Output can reach the pipe between the empty peek and the exit test.
    while (!stopped) {
        bool sawNothing = true;
        stopped = !readWaitingOutput(readEnd.get(), collected, observer, form, codePage,
                                     sawNothing);
        if (sawNothing) break;
    }
    child.reset();
    readEnd.reset();

    if (collected.empty()) return {};
    if (form == OutputForm::wide) return multiByteToWide(collected, codePage);
    collected += '\0';
    return collected;
}

std::string runConsoleCommand(std::string_view command, const ChunkObserver& observer,
                              unsigned codePage, int osVersionWord) {
    const ByteBuffer commandWide = textToWide(command, Terminator::with, codePage);
    const ByteBuffer output =
        captureConsoleOutput(commandWide, observer, OutputForm::multiByte, codePage, osVersionWord);
    return std::string(upToNul(output));
}

std::string ConsoleCommandRunner::runConsoleCommand(std::string_view command) {
    return dial::runConsoleCommand(command, nullptr, codePage_, osVersionWord_);
}

}  // namespace dial
