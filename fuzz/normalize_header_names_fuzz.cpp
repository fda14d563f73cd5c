// normalizeHeaderNames: keeps exactly the lines that hold a colon, and
// changes in each only the first letter of the name and of each word after
// a "-" in the name, from a-z to A-Z.
#include "fuzz_support.h"
#include "http/header_text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view headers(reinterpret_cast<const char*>(data), size);
    const std::string normalized = dial::normalizeHeaderNames(headers);

    std::vector<std::string> expected;
    for (const std::string& line : fuzz::naiveSplit(headers, "\r\n")) {
        const long colon = fuzz::naiveFind(line, ":");
        if (colon == -1) continue;
        expected.push_back(line);
    }
    const std::vector<std::string> lines = fuzz::naiveSplit(normalized, "\r\n");
    FUZZ_CHECK(lines.size() == expected.size());
    FUZZ_CHECK(normalized == fuzz::join(lines, "\r\n"));

    for (std::size_t k = 0; k < lines.size(); ++k) {
        const std::string& in = expected[k];
        const std::string& out = lines[k];
        FUZZ_CHECK(out.size() == in.size());
        const long colon = fuzz::naiveFind(in, ":");
        FUZZ_CHECK(fuzz::naiveFind(out, ":") == colon);
        const std::vector<char> boundary = fuzz::boundaries(in);
        for (std::size_t i = 0; i < in.size(); ++i) {
            const bool nameWordStart = i < static_cast<std::size_t>(colon - 1) &&
                                       (i == 0 || (boundary[i - 1] && in[i - 1] == '-'));
            if (nameWordStart && in[i] >= 'a' && in[i] <= 'z')
                FUZZ_CHECK(out[i] == in[i] - 'a' + 'A');
            else
                FUZZ_CHECK(out[i] == in[i]);
        }
    }
    return 0;
}
