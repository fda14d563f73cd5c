// splitText: the pieces and the separators between them give back the text.
#include "fuzz_support.h"
#include "text/text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Input input(data, size);
    const std::uint8_t flags = input.byte();
    const std::uint8_t maxByte = input.byte();
    const std::string_view separator = input.field();
    const std::string_view text = input.rest();

    const dial::TextArray pieces = dial::splitText(text, separator);
    FUZZ_CHECK(pieces == fuzz::naiveSplit(text, separator));

    if (text.empty()) {
        FUZZ_CHECK(pieces.empty());
    } else if (separator.empty()) {
        FUZZ_CHECK(pieces.size() == 1 && pieces[0] == text);
    } else {
        // Every piece is followed by a separator that starts on a character
        // boundary, except a last piece that runs to the end of the text.
        const std::vector<char> boundary = fuzz::boundaries(text);
        std::size_t at = 0;
        for (std::size_t k = 0; k < pieces.size(); ++k) {
            FUZZ_CHECK(text.substr(at, pieces[k].size()) == pieces[k]);
            at += pieces[k].size();
            const bool last = k + 1 == pieces.size();
            if (last && at == text.size()) break;
            FUZZ_CHECK(boundary[at]);
            FUZZ_CHECK(text.substr(at, separator.size()) == separator);
            at += separator.size();
            if (last) FUZZ_CHECK(at == text.size());
        }
        const std::string joined = fuzz::join(pieces, separator);
        FUZZ_CHECK(joined == text || joined + std::string(separator) == text);
        // A trailing remainder is a piece only when it is not empty.
        FUZZ_CHECK(!pieces.empty());
    }

    if (flags & 1) {
        const dial::TextArray first = dial::splitText(text, separator, maxByte);
        const std::size_t count = std::min<std::size_t>(maxByte, pieces.size());
        FUZZ_CHECK(first == dial::TextArray(pieces.begin(), pieces.begin() + count));
    }
    return 0;
}
