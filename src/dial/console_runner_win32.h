// Runs a command line through the command interpreter in a hidden console
// and collects what it writes to standard output and standard error.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "dial/command_runner.h"
#include "text/text.h"

namespace dial {

// What the runner hands out: the bytes as the command wrote them (GBK), or
// converted to UTF-16.
enum class OutputForm { multiByte, wide };

// Called with each chunk as it is read (GBK followed by one NUL byte, or
// UTF-16 with a NUL unit for OutputForm::wide; null for a chunk that does
// not convert). Returning nonzero stops the reading; the command runs on.
using ChunkObserver = std::function<int(const char* chunk)>;

// The command (UTF-16 with its NUL unit) run as `interpreter /c command`.
// Returns the collected bytes plus one NUL byte, or for OutputForm::wide
// their UTF-16 form; empty when nothing was collected or nothing started.
ByteBuffer captureConsoleOutput(std::string_view commandWide, const ChunkObserver& observer,
                                OutputForm form, unsigned codePage, int osVersionWord);

// The output of a GBK command line up to its first NUL byte.
std::string runConsoleCommand(std::string_view command, const ChunkObserver& observer,
                              unsigned codePage, int osVersionWord);

class ConsoleCommandRunner final : public CommandRunner {
public:
    // The code page of the program's text and the running system's version
    // word, both fixed at start-up.
    ConsoleCommandRunner(unsigned codePage, int osVersionWord)
        : codePage_(codePage), osVersionWord_(osVersionWord) {}
    std::string runConsoleCommand(std::string_view command) override;

private:
    unsigned codePage_;
    int osVersionWord_;
};

}  // namespace dial
