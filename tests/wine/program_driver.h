// Starts dialserver.exe under test and reads its window back from outside,
// the way an operator (or another program) sees it.
#pragma once

#include <windows.h>

#include <chrono>
#include <string>
#include <vector>

namespace dialtest {

// A Windows path for a file of the build folder (Wine maps / to Z:).
std::wstring buildFile(const char* name);

struct ChildControl {
    HWND handle;
    std::wstring className;
    RECT placeInParent;  // client coordinates of the parent
    std::wstring text;
    LONG style;
    LONG exStyle;
};

class RunningProgram {
public:
    // Starts the build's dialserver.exe (or another exe of the build folder)
    // and waits for its window.
    explicit RunningProgram(const char* exeName = "dialserver.exe");
    ~RunningProgram();  // closes it if it still runs
    RunningProgram(const RunningProgram&) = delete;
    RunningProgram& operator=(const RunningProgram&) = delete;

    HWND window() const { return window_; }
    HANDLE process() const { return process_; }
    std::vector<ChildControl> children() const;
    // The n-th child in creation order (0-based).
    HWND child(std::size_t index) const;

    // Field texts travel as GBK for comparison with the program's own text.
    std::string text(HWND control) const;
    void setText(HWND control, const std::string& gbk) const;
    // Clicks a button and returns once its handler has finished.
    void click(HWND button) const;
    bool waitForExit(std::chrono::milliseconds limit) const;

private:
    HANDLE process_ = nullptr;
    HWND window_ = nullptr;
};

std::wstring textOf(HWND window);

// The simulated dial-up entry's control file and run log.
struct StandInRun {
    std::string commandLine;  // as the stand-in received it (UTF-8)
    long long startMs;
    long long endMs;
    int exitCode;
};
void configureStandIn(const std::string& keyValueLines);
void clearStandInLog();
std::vector<StandInRun> readStandInLog();

}  // namespace dialtest
