// Runs a command line through the command interpreter in a hidden console
// and collects what it writes to standard output and standard error.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "app/program_state.h"
#include "dial/command_runner.h"
#include "text/text.h"

namespace dial {

// Called with each chunk as it is read (GBK followed by one NUL byte, or
// UTF-16 with a NUL unit when wideOutput; null for a chunk that does not
// convert). Returning nonzero stops the reading; the command runs on.
using ChunkObserver = std::function<int(const char* chunk)>;

// The command (UTF-16 with its NUL unit) run as `interpreter /c command`.
// Returns the collected bytes plus one NUL byte, or with wideOutput their
// UTF-16 form; empty when nothing was collected or nothing started.
ByteBuffer captureConsoleOutput(std::string_view commandWide, const ChunkObserver& observer,
                                bool wideOutput, unsigned codePage, int osVersionWord);

// The output of a GBK command line up to its first NUL byte.
std::string runConsoleCommand(std::string_view command, const ChunkObserver& observer,
                              unsigned codePage, int osVersionWord);

class ConsoleCommandRunner final : public CommandRunner {
public:
    explicit ConsoleCommandRunner(const ProgramState& state) : state_(state) {}
    std::string runConsoleCommand(std::string_view command) override;

private:
    const ProgramState& state_;
};

}  // namespace dial
