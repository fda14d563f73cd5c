// The static thread runtime asks kernel32 for GetTickCount64, which Windows
// XP lacks; an import of it would stop the program from loading there. This
// fills the runtime's import slot instead: the real function where the
// system has one, else the 32-bit count widened by counting its wraps.
#include <windows.h>

namespace {

using TickCount64Function = ULONGLONG(WINAPI*)();

TickCount64Function systemTickCount64() {
    HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
    return kernel ? reinterpret_cast<TickCount64Function>(
                        reinterpret_cast<void*>(GetProcAddress(kernel, "GetTickCount64")))
                  : nullptr;
}

volatile LONG resolved = 0;
TickCount64Function systemFunction = nullptr;
DWORD lastTick = 0;
ULONGLONG wraps = 0;

ULONGLONG WINAPI tickCount64() {
    if (!resolved) {
        systemFunction = systemTickCount64();
        InterlockedExchange(&resolved, 1);
    }
    if (systemFunction) return systemFunction();
    const DWORD now = GetTickCount();
    if (now < lastTick) wraps += 0x100000000ULL;
    lastTick = now;
    return wraps + now;
}

}  // namespace

extern "C" {
extern void* const tickCount64ImportSlot __asm__("__imp__GetTickCount64@0");
void* const tickCount64ImportSlot = reinterpret_cast<void*>(&tickCount64);
}
