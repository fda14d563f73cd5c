// Runs a command line hidden through the command interpreter and returns its
// console output as GBK text (up to the first NUL; empty when nothing was
// written or nothing started).
#pragma once

#include <string>
#include <string_view>

namespace dial {

class CommandRunner {
public:
    virtual ~CommandRunner() = default;
    virtual std::string runConsoleCommand(std::string_view command) = 0;
};

}  // namespace dial
