// Shared by the fuzz targets: input decoding, the check that stops a run,
// and plain reference versions of the text rules. The references are slow
// and simple on purpose, so that the fast code is measured against something
// obviously right.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fuzz {

[[noreturn]] inline void fail(const char* what, const char* file, int line) {
    std::fprintf(stderr, "\nproperty broken: %s (%s:%d)\n", what, file, line);
    std::abort();
}

#define FUZZ_CHECK(condition) \
    ((condition) ? (void)0 : ::fuzz::fail(#condition, __FILE__, __LINE__))

// Input layout: option bytes first, then fields that end at a NUL byte; the
// last field takes the rest, NUL bytes included. Texts of the program never
// hold a NUL, so only the last field needs to.
class Input {
public:
    Input(const std::uint8_t* data, std::size_t size)
        : rest_(reinterpret_cast<const char*>(data), size) {}

    std::uint8_t byte() {
        if (rest_.empty()) return 0;
        const auto b = static_cast<std::uint8_t>(rest_[0]);
        rest_.remove_prefix(1);
        return b;
    }

    std::string_view field() {
        const std::size_t nul = rest_.find('\0');
        const std::string_view result = rest_.substr(0, nul);
        rest_.remove_prefix(nul == std::string_view::npos ? rest_.size() : nul + 1);
        return result;
    }

    std::string_view rest() {
        const std::string_view result = rest_;
        rest_ = {};
        return result;
    }

private:
    std::string_view rest_;
};

// boundary[i] is set when a character starts at byte i; boundary[size] is
// always true. A byte of 0x80 or more takes the next byte with it, except
// at the very end.
inline std::vector<char> boundaries(std::string_view text) {
    std::vector<char> boundary(text.size() + 1, 0);
    std::size_t i = 0;
    while (i < text.size()) {
        boundary[i] = 1;
        i += static_cast<unsigned char>(text[i]) >= 0x80 && i + 1 < text.size() ? 2 : 1;
    }
    boundary[text.size()] = 1;
    return boundary;
}

inline bool isBoundary(std::string_view text, std::size_t at) { return boundaries(text)[at]; }

// Lower-cases single-byte A to Z; trail bytes stay.
inline std::string lowerAscii(std::string_view text) {
    const std::vector<char> boundary = boundaries(text);
    std::string result(text);
    for (std::size_t i = 0; i < result.size(); ++i) {
        const bool single = boundary[i] && boundary[i + 1];
        if (single && result[i] >= 'A' && result[i] <= 'Z') result[i] = char(result[i] + 32);
    }
    return result;
}

inline std::string upperAscii(std::string_view text) {
    const std::vector<char> boundary = boundaries(text);
    std::string result(text);
    for (std::size_t i = 0; i < result.size(); ++i) {
        const bool single = boundary[i] && boundary[i + 1];
        if (single && result[i] >= 'a' && result[i] <= 'z') result[i] = char(result[i] - 32);
    }
    return result;
}

// Tries every character start from `start` (1-based; below 1 means 1).
inline long naiveFind(std::string_view text, std::string_view needle, long start = 1,
                      bool ignoreCase = false) {
    if (start < 1) start = 1;
    const auto from = static_cast<std::size_t>(start - 1);
    if (from > text.size()) return -1;
    std::string foldedText, foldedNeedle;
    if (ignoreCase) {
        foldedText = lowerAscii(text);
        foldedNeedle = lowerAscii(needle);
        text = foldedText;
        needle = foldedNeedle;
    }
    const std::vector<char> boundary = boundaries(text);
    for (std::size_t p = from; p + needle.size() <= text.size(); ++p) {
        if (boundary[p] && text.compare(p, needle.size(), needle) == 0)
            return static_cast<long>(p) + 1;
    }
    return -1;
}

inline std::vector<std::string> naiveSplit(std::string_view text, std::string_view separator,
                                           std::optional<std::size_t> maxPieces = std::nullopt) {
    std::vector<std::string> pieces;
    const std::size_t limit = maxPieces.value_or(SIZE_MAX);
    if (text.empty() || limit == 0) return pieces;
    if (separator.empty()) return {std::string(text)};
    const std::vector<char> boundary = boundaries(text);
    std::size_t pieceStart = 0;
    for (std::size_t p = 0; p + separator.size() <= text.size();) {
        if (!boundary[p] || text.compare(p, separator.size(), separator) != 0) {
            ++p;
            continue;
        }
        pieces.emplace_back(text.substr(pieceStart, p - pieceStart));
        if (pieces.size() == limit) return pieces;
        p += separator.size();
        pieceStart = p;
    }
    if (pieceStart < text.size()) pieces.emplace_back(text.substr(pieceStart));
    return pieces;
}

// Whole characters, each as (start, length).
inline std::vector<std::pair<std::size_t, std::size_t>> characters(std::string_view text) {
    std::vector<std::pair<std::size_t, std::size_t>> chars;
    const std::vector<char> boundary = boundaries(text);
    for (std::size_t i = 0; i < text.size();) {
        std::size_t j = i + 1;
        while (!boundary[j]) ++j;
        chars.emplace_back(i, j - i);
        i = j;
    }
    return chars;
}

inline bool isSpaceCharacter(std::string_view c) { return c == " " || c == "\xA1\xA1"; }

inline std::string naiveTrim(std::string_view text) {
    const auto chars = characters(text);
    std::size_t first = 0;
    std::size_t last = chars.size();
    auto charAt = [&](std::size_t k) { return text.substr(chars[k].first, chars[k].second); };
    while (first < last && isSpaceCharacter(charAt(first))) ++first;
    while (last > first && isSpaceCharacter(charAt(last - 1))) --last;
    if (first == last) return {};
    const std::size_t begin = chars[first].first;
    const std::size_t end = chars[last - 1].first + chars[last - 1].second;
    return std::string(text.substr(begin, end - begin));
}

inline std::string join(const std::vector<std::string>& pieces, std::string_view separator) {
    std::string result;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        if (i > 0) result += separator;
        result += pieces[i];
    }
    return result;
}

}  // namespace fuzz
