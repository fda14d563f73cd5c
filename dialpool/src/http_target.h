// A request target split into its path and query, percent-decoded.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace dialpool {

struct Target {
    std::string path;
    std::vector<std::pair<std::string, std::string>> query;  // in order, '+' read as a space

    // The first value of `name`; nullopt when absent.
    std::optional<std::string> param(std::string_view name) const;
};

// %XX escapes decoded ('+' as a space too when asked); nullopt: a '%' not
// followed by two hex digits.
std::optional<std::string> percentDecode(std::string_view text, bool plusIsSpace = false);

// nullopt: a broken %-escape. An absolute target ("http://host/path") is
// taken by its path.
std::optional<Target> parseTarget(std::string_view target);

}  // namespace dialpool
