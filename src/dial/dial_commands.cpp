/*
 * Joins field texts into rasdial and ping command lines with single spaces. An empty field still
 * leaves its separator, so an empty password gives a line that ends in a space.
 */
#include "dial/dial_commands.h"

namespace dial {

std::string dialCommand(std::string_view entryName, std::string_view userName,
                        std::string_view password) {
    std::string line = "cmd /c rasdial ";
    line.append(entryName).append(" ").append(userName).append(" ").append(password);
    return line;
}

std::string hangUpCommand(std::string_view entryName) {
    std::string line = "cmd /c rasdial ";
    line.append(entryName).append(" /disconnect");
    return line;
}

std::string pingCommand(std::string_view hostInUse) {
    std::string line = "cmd/c ping ";
    line.append(hostInUse);
    return line;
}

}  // namespace dial
