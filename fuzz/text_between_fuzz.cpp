// textBetween: the result is what stands between the first left marker at
// or after the start and the first right marker after it.
#include "fuzz_support.h"
#include "http/header_text.h"

namespace {

const std::string kQuoteToken = "#\xD2\xFD\xBA\xC5";  // #引号

std::string withQuotes(std::string_view marker) {
    const std::vector<char> boundary = fuzz::boundaries(marker);
    std::string result;
    for (std::size_t i = 0; i < marker.size();) {
        if (boundary[i] && marker.compare(i, kQuoteToken.size(), kQuoteToken) == 0) {
            result += '"';
            i += kQuoteToken.size();
        } else {
            result += marker[i++];
        }
    }
    return result;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Input input(data, size);
    const bool ignoreCase = input.byte() & 1;
    const long start = static_cast<std::int8_t>(input.byte());
    const std::string_view left = input.field();
    const std::string_view right = input.field();
    const std::string_view text = input.rest();

    const std::string between = dial::textBetween(
        text, left, right, start, ignoreCase ? dial::Case::ignore : dial::Case::exact);

    const std::string leftMarker = withQuotes(left);
    const std::string rightMarker = withQuotes(right);
    const long leftAt = fuzz::naiveFind(text, leftMarker, start, ignoreCase);
    const long inner = leftAt == -1 ? -1 : leftAt + static_cast<long>(leftMarker.size());
    const long rightAt = leftAt == -1 ? -1 : fuzz::naiveFind(text, rightMarker, inner, ignoreCase);
    if (rightAt == -1) {
        FUZZ_CHECK(between.empty());
        return 0;
    }
    FUZZ_CHECK(rightAt >= inner);
    FUZZ_CHECK(between == text.substr(inner - 1, rightAt - inner));
    // Only the markers' own text may stand around it.
    FUZZ_CHECK(fuzz::lowerAscii(text.substr(leftAt - 1, leftMarker.size())) ==
               fuzz::lowerAscii(leftMarker));
    FUZZ_CHECK(rightMarker.empty() || !fuzz::isBoundary(text, inner - 1) ||
               fuzz::naiveFind(between, rightMarker, 1, ignoreCase) == -1);
    return 0;
}
