// The version word comes from the process environment block, so it follows
// the Windows version that the prefix reports to each new process.
#include <gtest/gtest.h>

#include <windows.h>

#include <cstdlib>
#include <string>

#include "base/os_version.h"

namespace {

// Registry key under the current user whose Version value sets the Windows version the prefix
// reports; PrefixVersion reads it, changes it and restores it.
const wchar_t kWineKey[] = L"Software\\Wine";

// Runs in a child process started by the test below.
TEST(OsVersionProbe, DISABLED_MatchesExpected) {
    // runProbe sets this variable in the parent just before CreateProcessW, and the child inherits
    // it.
    const char* expected = std::getenv("DIALSERVER_EXPECTED_OS_VERSION");
    ASSERT_NE(expected, nullptr);
    // Base 0 lets std::stoi read hexadecimal text, so "0x0A00" becomes 2560; any mismatch makes
    // the child exit non-zero.
    EXPECT_EQ(dial::runningOsVersionWord(), std::stoi(expected, nullptr, 0));
}

// Keeps the key open for its lifetime and leaves the Version value as it found it: restored when
// it was a string, deleted when it was absent or of another type.
class PrefixVersion {
public:
    PrefixVersion() {
        RegCreateKeyExW(HKEY_CURRENT_USER, kWineKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key_,
                        nullptr);
        wchar_t value[64] = {};
        // One character is held back so that the array keeps a terminating zero even when the
        // stored string has none.
        DWORD size = sizeof value - sizeof(wchar_t);
        DWORD type = 0;
        had_ = RegQueryValueExW(key_, L"Version", nullptr, &type, reinterpret_cast<BYTE*>(value),
                                &size) == ERROR_SUCCESS && type == REG_SZ;
        if (had_) previous_ = value;
    }
    ~PrefixVersion() {
        if (had_) set(previous_);
        else RegDeleteValueW(key_, L"Version");
        RegCloseKey(key_);
    }
    void set(const std::wstring& version) {
        RegSetValueExW(key_, L"Version", 0, REG_SZ, reinterpret_cast<const BYTE*>(version.c_str()),
                       static_cast<DWORD>((version.size() + 1) * sizeof(wchar_t)));
    }

private:
    HKEY key_ = nullptr;
    bool had_ = false;
    std::wstring previous_;
};

// Returns the probe child's exit code: 0 when its one test passed, and 0xFFFFFFFF when it cannot
// be started. A child still running after 60 s reports STILL_ACTIVE, which also counts as a
// failure.
DWORD runProbe(const char* expected) {
    wchar_t self[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring commandLine = std::wstring(L"\"") + self +
        L"\" --gtest_also_run_disabled_tests --gtest_filter=OsVersionProbe.DISABLED_MatchesExpected";
    SetEnvironmentVariableA("DIALSERVER_EXPECTED_OS_VERSION", expected);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    if (!CreateProcessW(self, commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                        &startup, &info))
        return 0xFFFFFFFF;
    WaitForSingleObject(info.hProcess, 60000);
    DWORD exitCode = 0xFFFFFFFF;
    GetExitCodeProcess(info.hProcess, &exitCode);
    CloseHandle(info.hThread);
    CloseHandle(info.hProcess);
    return exitCode;
}

TEST(OsVersion, FollowsThePrefixWindowsVersion) {
    const struct {
        const wchar_t* prefixVersion;
        const char* expectedWord;
    } cases[] = {{L"winxp", "0x0501"}, {L"win7", "0x0601"}, {L"win10", "0x0A00"}, {L"win2k", "0x0500"}};
    // Made once, outside the loop, so the prefix's original setting comes back only after all four
    // cases have run.
    PrefixVersion version;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expectedWord);
        // Each probe is a new process, so it starts under the version just written.
        version.set(c.prefixVersion);
        EXPECT_EQ(runProbe(c.expectedWord), 0u);
    }
}

TEST(OsVersion, WordKeepsTheLowEightBitsOfEachPart) {
    EXPECT_EQ(dial::makeOsVersionWord(5, 0), 0x0500);
    EXPECT_EQ(dial::makeOsVersionWord(10, 0), 0x0A00);
    // The test expects only the low byte of each part to survive: 0x106 keeps 0x06 and 0x201 keeps
    // 0x01.
    EXPECT_EQ(dial::makeOsVersionWord(0x106, 0x201), 0x0601);
}

}  // namespace
