/*
 * Starts the ping command as a separate, normally shown console process and returns without
 * waiting for it to finish.
 */
#include "dial/ping_launcher_win32.h"

#include <windows.h>

#include <string>

#include "base/handle_win32.h"
#include "dial/dial_commands.h"

namespace dial {

bool startVisibleProcess(std::string_view commandLine) {
    // The copy gives CreateProcessA the mutable buffer it requires.
    std::string writableLine(commandLine);  // CreateProcessA may write into it
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESHOWWINDOW;
    startup.wShowWindow = SW_SHOWNORMAL;
    PROCESS_INFORMATION process{};
    if (!CreateProcessA(nullptr, writableLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                        &startup, &process))
        return false;
    UniqueKernelHandle child(process.hProcess);
    UniqueKernelHandle thread(process.hThread);
    // Bounded at 1000 ms, so the button handler is held at most about a second.
    WaitForInputIdle(child.get(), 1000);
    return true;
}

void pingHostInUse(WindowFields& fields) {
    // A failed start is ignored, and no field is written either way.
    startVisibleProcess(pingCommand(fields.readText(Field::hostInUse)));
}

}  // namespace dial
