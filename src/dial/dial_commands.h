// The command lines of the dial tasks. Field texts go in exactly as they
// stand: no trimming, quoting or escaping, so the interpreter sees whatever
// the operator typed.
#pragma once

#include <string>
#include <string_view>

namespace dial {

std::string dialCommand(std::string_view entryName, std::string_view userName,
                        std::string_view password);
std::string hangUpCommand(std::string_view entryName);
std::string pingCommand(std::string_view hostInUse);

}  // namespace dial
