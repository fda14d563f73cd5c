// findText: a hit is a real occurrence on a character boundary at or after
// the start, and no earlier one exists; the case changes touch ASCII only.
#include "fuzz_support.h"
#include "text/text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Input input(data, size);
    const bool ignoreCase = input.byte() & 1;
    const long start = static_cast<std::int8_t>(input.byte());
    const std::string_view needle = input.field();
    const std::string_view text = input.rest();

    const long at = dial::findText(text, needle, start,
                                   ignoreCase ? dial::Case::ignore : dial::Case::exact);
    FUZZ_CHECK(at == fuzz::naiveFind(text, needle, start, ignoreCase));
    if (at != -1) {
        const auto from = static_cast<std::size_t>(at - 1);
        FUZZ_CHECK(at >= std::max(start, 1L));
        FUZZ_CHECK(from + needle.size() <= text.size());
        FUZZ_CHECK(fuzz::isBoundary(text, from));
        const std::string_view hit = text.substr(from, needle.size());
        if (ignoreCase)
            FUZZ_CHECK(fuzz::lowerAscii(hit) == fuzz::lowerAscii(needle));
        else
            FUZZ_CHECK(hit == needle);
    }

    const std::string lower = dial::toLowerAscii(text);
    const std::string upper = dial::toUpperAscii(text);
    FUZZ_CHECK(lower == fuzz::lowerAscii(text));
    FUZZ_CHECK(upper == fuzz::upperAscii(text));
    FUZZ_CHECK(dial::toLowerAscii(upper) == lower);
    return 0;
}
