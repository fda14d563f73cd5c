// extractSetCookies: one trimmed item per Set-Cookie line, taken up to the
// first ";" after the colon, joined with "; ".
#include "fuzz_support.h"
#include "http/header_text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Lines at every LF, so that they may hold any other byte, CR included.
    std::string_view rest(reinterpret_cast<const char*>(data), size);
    dial::TextArray lines;
    for (std::size_t lf; (lf = rest.find('\n')) != std::string_view::npos;) {
        lines.emplace_back(rest.substr(0, lf));
        rest.remove_prefix(lf + 1);
    }
    lines.emplace_back(rest);

    const std::string cookies = dial::extractSetCookies(lines);

    std::string expected;
    for (const std::string& line : lines) {
        if (line.size() < 11 || fuzz::lowerAscii(line.substr(0, 11)) != "set-cookie:") continue;
        const long semicolon = fuzz::naiveFind(line, ";", 12);
        const std::string value = line.substr(11, semicolon == -1 ? std::string::npos : semicolon - 12);
        const std::string item = fuzz::naiveTrim(value);
        // A line without ";" still gives its cookie, unless it is empty.
        if (semicolon == -1 && item.empty()) continue;
        FUZZ_CHECK(fuzz::naiveFind(item, ";") == -1);
        // No separator goes in front of anything while the result is empty,
        // so leading empty items vanish.
        if (!expected.empty()) expected += "; ";
        expected += item;
    }
    FUZZ_CHECK(cookies == expected);
    return 0;
}
