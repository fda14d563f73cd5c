// trimSpaces: removes only half- and full-width spaces, only at the ends,
// and a second trim changes nothing.
#include "fuzz_support.h"
#include "text/text.h"

namespace {

// True when `text` is nothing but " " and A1 A1 characters.
bool onlySpaces(std::string_view text) {
    for (const auto& [at, length] : fuzz::characters(text))
        if (!fuzz::isSpaceCharacter(text.substr(at, length))) return false;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::string trimmed = dial::trimSpaces(text);
    FUZZ_CHECK(trimmed == fuzz::naiveTrim(text));
    FUZZ_CHECK(dial::trimSpaces(trimmed) == trimmed);

    if (trimmed.empty()) {
        FUZZ_CHECK(onlySpaces(text));
        return 0;
    }
    // text = spaces + trimmed + spaces, cut on character boundaries.
    const std::vector<char> boundary = fuzz::boundaries(text);
    std::size_t at = text.find(trimmed);
    while (at != std::string_view::npos &&
           !(boundary[at] && boundary[at + trimmed.size()] && onlySpaces(text.substr(0, at)) &&
             onlySpaces(text.substr(at + trimmed.size()))))
        at = text.find(trimmed, at + 1);
    FUZZ_CHECK(at != std::string_view::npos);
    return 0;
}
