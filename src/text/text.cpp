#include "text/text.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace dial {

namespace {

bool startsDoubleByte(char byte) {
    return static_cast<unsigned char>(byte) >= 0x80;
}

// Length of the character at `at`; a lead byte at the very end stands alone.
std::size_t charLength(std::string_view text, std::size_t at) {
    return startsDoubleByte(text[at]) && at + 1 < text.size() ? 2 : 1;
}

// A character boundary at or before `at`, found by looking back only over
// the bytes of 0x80 or more just before it: a byte below 0x80 never starts a
// double-byte character, so a character always begins right after one.
std::size_t boundaryAtOrBefore(std::string_view text, std::size_t at) {
    while (at > 0 && startsDoubleByte(text[at - 1])) --at;
    return at;
}

// Tells character boundaries for positions that do not decrease. It looks
// back from a position over bytes of 0x80 or more only, never past the last
// boundary it knows, so one pass over a text stays linear and skips the
// single-byte stretches between matches.
class BoundaryCursor {
public:
    explicit BoundaryCursor(std::string_view text) : text_(text) {}

    bool isBoundary(std::size_t at) {
        if (at >= text_.size()) return true;
        std::size_t pairsFrom = at;
        while (pairsFrom > known_ && startsDoubleByte(text_[pairsFrom - 1])) --pairsFrom;
        // Every byte between pairsFrom and at is part of a double-byte pair.
        const bool boundary = (at - pairsFrom) % 2 == 0;
        known_ = boundary ? at : at - 1;
        return boundary;
    }

    // First character boundary at or after `at` (at most the text's size).
    std::size_t atOrAfter(std::size_t at) { return isBoundary(at) ? at : at + 1; }

private:
    std::string_view text_;
    std::size_t known_ = 0;
};

// Knuth-Morris-Pratt over bytes, so that long texts with repetitive content
// cannot make a search quadratic. Only matches on character boundaries count.
class Searcher {
public:
    Searcher(std::string_view text, std::string_view needle)
        : text_(text), needle_(needle), boundaries_(text) {
        if (needle_.size() > kInlineNeedle) heapFailure_.resize(needle_.size());
        failure_ = needle_.size() > kInlineNeedle ? heapFailure_.data() : inlineFailure_;
        if (!needle_.empty()) failure_[0] = 0;
        for (std::size_t i = 1, k = 0; i < needle_.size(); ++i) {
            while (k > 0 && needle_[i] != needle_[k]) k = failure_[k - 1];
            if (needle_[i] == needle_[k]) ++k;
            failure_[i] = k;
        }
    }

    // 0-based start of the first boundary match at or after `from`, or npos.
    // Successive calls must pass non-decreasing `from`.
    std::size_t next(std::size_t from) {
        const std::size_t m = needle_.size();
        if (m == 0) {
            return from <= text_.size() ? boundaries_.atOrAfter(from) : npos;
        }
        std::size_t matched = 0;
        std::size_t i = from;
        while (i < text_.size()) {
            if (matched == 0) {
                // Skip ahead to the next candidate first byte.
                const void* hit = std::memchr(text_.data() + i, needle_[0], text_.size() - i);
                if (!hit) return npos;
                i = static_cast<std::size_t>(static_cast<const char*>(hit) - text_.data());
                // A short needle is compared whole first: most candidates
                // match or fail at once. At most m bytes per candidate keeps
                // this linear.
                if (m <= kInlineNeedle && text_.size() - i >= m && wholeMatchAt(i)) {
                    i += m;
                    if (boundaries_.isBoundary(i - m)) return i - m;
                    matched = failure_[m - 1];
                    continue;
                }
            }
            while (matched > 0 && text_[i] != needle_[matched]) matched = failure_[matched - 1];
            if (text_[i] == needle_[matched]) ++matched;
            ++i;
            if (matched == m) {
                const std::size_t start = i - m;
                if (boundaries_.isBoundary(start)) return start;
                matched = failure_[m - 1];
            }
        }
        return npos;
    }

    static constexpr std::size_t npos = std::string_view::npos;

    Searcher(const Searcher&) = delete;
    Searcher& operator=(const Searcher&) = delete;

private:
    bool wholeMatchAt(std::size_t at) const {
        for (std::size_t k = 1; k < needle_.size(); ++k)
            if (text_[at + k] != needle_[k]) return false;
        return true;
    }

    std::string_view text_;
    std::string_view needle_;
    BoundaryCursor boundaries_;
    // Short needles, the usual ones, need no allocation per search.
    static constexpr std::size_t kInlineNeedle = 32;
    std::size_t inlineFailure_[kInlineNeedle];
    std::vector<std::size_t> heapFailure_;
    std::size_t* failure_;
};

// Changes single-byte characters only: a trail byte that looks like a letter
// belongs to its double-byte character and stays.
template <typename Change>
std::string changeAsciiLetters(std::string_view text, Change change) {
    std::string result(text);
    for (std::size_t i = 0; i < result.size();) {
        const std::size_t length = charLength(result, i);
        if (length == 1) result[i] = change(result[i]);
        i += length;
    }
    return result;
}

char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
char upperAscii(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

bool isHalfWidthSpace(std::string_view text, std::size_t at, std::size_t length) {
    return length == 1 && text[at] == ' ';
}

bool isFullWidthSpace(std::string_view text, std::size_t at, std::size_t length) {
    return length == 2 && text[at] == '\xA1' && text[at + 1] == '\xA1';
}

bool isSpaceChar(std::string_view text, std::size_t at, std::size_t length) {
    return isHalfWidthSpace(text, at, length) || isFullWidthSpace(text, at, length);
}

// The character at `at` with GBK full-width forms folded to ASCII: A3 A1..A3 FE
// are 0x21..0x7E and A1 A1 is the space. Anything else double-byte gives 0.
char foldedChar(std::string_view text, std::size_t at, std::size_t length) {
    if (length == 1) return startsDoubleByte(text[at]) ? '\0' : text[at];
    const auto lead = static_cast<unsigned char>(text[at]);
    const auto trail = static_cast<unsigned char>(text[at + 1]);
    if (lead == 0xA3 && trail >= 0xA1 && trail <= 0xFE) return static_cast<char>(trail - 0x80);
    if (lead == 0xA1 && trail == 0xA1) return ' ';
    return '\0';
}

bool isBlank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

}  // namespace

long findText(std::string_view text, std::string_view needle, long start, Case letters) {
    const bool ignoreCase = letters == Case::ignore;
    if (start < 1) start = 1;
    const auto from = static_cast<std::size_t>(start - 1);
    if (from > text.size()) return -1;

    // Folding copies the text: only from a boundary near `from`, so that
    // searching on from each hit stays linear. (Without folding, the search
    // finds boundaries by looking back from its match.)
    const std::size_t base = ignoreCase ? boundaryAtOrBefore(text, from) : 0;
    text.remove_prefix(base);
    std::string foldedText;
    std::string foldedNeedle;
    if (ignoreCase) {
        foldedText = toLowerAscii(text);
        foldedNeedle = toLowerAscii(needle);
        text = foldedText;
        needle = foldedNeedle;
    }
    Searcher searcher(text, needle);
    const std::size_t at = searcher.next(from - base);
    return at == Searcher::npos ? -1 : static_cast<long>(base + at + 1);
}

std::string toLowerAscii(std::string_view text) { return changeAsciiLetters(text, lowerAscii); }

std::string toUpperAscii(std::string_view text) { return changeAsciiLetters(text, upperAscii); }

TextArray splitText(std::string_view text, std::string_view separator,
                    std::optional<std::size_t> maxPieces) {
    TextArray pieces;
    const std::size_t limit = maxPieces.value_or(std::numeric_limits<std::size_t>::max());
    if (text.empty() || limit == 0) return pieces;
    if (separator.empty()) {
        pieces.emplace_back(text);
        return pieces;
    }
    Searcher searcher(text, separator);
    std::size_t pieceStart = 0;
    for (std::size_t at; (at = searcher.next(pieceStart)) != Searcher::npos;) {
        pieces.emplace_back(text.substr(pieceStart, at - pieceStart));
        if (pieces.size() == limit) return pieces;
        pieceStart = at + separator.size();
    }
    if (pieceStart < text.size()) pieces.emplace_back(text.substr(pieceStart));
    return pieces;
}

std::string trimSpaces(std::string_view text) {
    // Walk characters from the left so that an A1 A1 at the end counts only
    // when it is a character of its own, not the trail of the one before.
    std::size_t first = 0;
    while (first < text.size()) {
        const std::size_t length = charLength(text, first);
        if (!isSpaceChar(text, first, length)) break;
        first += length;
    }
    // From the right, walk only the tail: the characters from a boundary
    // just before `end`. When they are all spaces, the stretch before them
    // is next.
    std::size_t end = text.size();
    while (end > first) {
        const std::size_t from = std::max(first, boundaryAtOrBefore(text, end - 1));
        std::size_t keptEnd = from;
        for (std::size_t i = from; i < end;) {
            const std::size_t length = charLength(text, i);
            i += length;
            if (!isSpaceChar(text, i - length, length)) keptEnd = i;
        }
        if (keptEnd > from) {
            end = keptEnd;
            break;
        }
        end = from;
    }
    return std::string(text.substr(first, end - first));
}

std::int64_t textToInteger(std::string_view text) {
    std::size_t i = 0;
    char c = '\0';
    std::size_t length = 0;
    const auto advance = [&] {
        i += length;
        if (i >= text.size()) {
            c = '\0';
            length = 0;
            return;
        }
        length = charLength(text, i);
        c = foldedChar(text, i, length);
    };
    advance();
    while (length > 0 && isBlank(c)) advance();
    bool negative = false;
    if (c == '+' || c == '-') {
        negative = c == '-';
        advance();
    }
    // Accumulate towards the negative side, which has room for the minimum.
    constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
    std::int64_t value = 0;
    bool saturated = false;
    while (length > 0 && c >= '0' && c <= '9') {
        const int digit = c - '0';
        if (!saturated) {
            if (value < (kMin + digit) / 10) {
                saturated = true;
                value = kMin;
            } else {
                value = value * 10 - digit;
            }
        }
        advance();
    }
    if (negative) return value;
    if (value == kMin) return std::numeric_limits<std::int64_t>::max();
    return -value;
}

std::string_view upToNul(std::string_view bytes) {
    const std::size_t nul = bytes.find('\0');
    return nul == std::string_view::npos ? bytes : bytes.substr(0, nul);
}

}  // namespace dial
