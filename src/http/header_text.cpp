/*
 * Builds and rewrites request header blocks and cookie texts with byte-wise string operations.
 * Positions from findText are treated as 1-based, with -1 for not found, so each substr call
 * converts them with a "- 1". mergeCookies chains the other helpers: cookieName picks the keys,
 * items ending in "=deleted" are dropped, and removeDuplicateItems removes exact repeats last.
 */
#include "http/header_text.h"

#include <unordered_set>

namespace dial {
namespace {

// Written in GBK bytes; textBetween turns this marker into a double quote inside its left and
// right markers before it searches.
constexpr std::string_view kQuoteMarker = "#\xD2\xFD\xBA\xC5";  // #引号
constexpr std::string_view kLineEnd = "\r\n";
constexpr std::string_view kCookieSeparator = "; ";
constexpr std::string_view kDeleted = "=deleted";

// Clamps at zero, so a text shorter than count becomes empty instead of wrapping the unsigned size
// around.
void dropLastBytes(std::string& text, std::size_t count) {
    text.resize(text.size() > count ? text.size() - count : 0);
}

bool endsWith(std::string_view text, std::string_view tail) {
    return text.size() >= tail.size() &&
           text.substr(text.size() - tail.size()) == tail;
}

}  // namespace

std::string capitalizeWord(std::string_view word) {
    std::string result(word);
    if (!result.empty() && result[0] >= 'a' && result[0] <= 'z')
        result[0] = static_cast<char>(result[0] - 'a' + 'A');
    return result;
}

std::string normalizeHeaderNames(std::string_view headers) {
    std::string result;
    for (const std::string& line : splitText(headers, kLineEnd)) {
        const long colon = findText(line, ":");
        if (colon == -1) continue;
        // colon is 1-based, so the name is the first colon - 1 bytes; for "content-type: x" colon
        // is 13 and the name is "content-type".
        const std::string_view name = std::string_view(line).substr(0, colon - 1);
        std::string rewritten;
        if (findText(name, "-") != -1) {
            const TextArray words = splitText(name, "-");
            for (std::size_t i = 0; i < words.size(); ++i) {
                if (i > 0) rewritten += '-';
                rewritten += capitalizeWord(words[i]);
            }
        } else {
            rewritten = capitalizeWord(name);
        }
        // The rest comes from the line itself, so a trailing "-" of the name
        // (which yields no word) is carried over.
        const std::size_t n = rewritten.size();
        // capitalizeWord keeps the length, so for "content-type: x" n is 12 and line.substr(12)
        // appends ": x" after "Content-Type".
        if (n < line.size()) rewritten += std::string_view(line).substr(n);
        result += rewritten;
        result += kLineEnd;
    }
    // Removes the CR LF after the last kept line; an empty result stays empty.
    dropLastBytes(result, kLineEnd.size());
    return result;
}

std::string replaceAllText(std::string_view text, std::string_view from,
                           std::string_view to) {
    // Without this, an empty `from` would match at every position and the cursor would never
    // advance.
    if (from.empty()) return std::string(text);
    std::string result;
    // from1 is the 1-based position where the next search starts. For "a#b#c" with "#" to "-",
    // hits at 2 and 4 copy "a" and "b", each followed by "-", and then the tail "c" is appended,
    // giving "a-b-c".
    long from1 = 1;
    for (;;) {
        const long hit = findText(text, from, from1);
        if (hit == -1) break;
        result += text.substr(from1 - 1, hit - from1);
        result += to;
        from1 = hit + static_cast<long>(from.size());
    }
    result += text.substr(from1 - 1);
    return result;
}

std::string textBetween(std::string_view text, std::string_view left,
                        std::string_view right, long start, Case letters) {
    const std::string leftMarker = replaceAllText(left, kQuoteMarker, "\"");
    const std::string rightMarker = replaceAllText(right, kQuoteMarker, "\"");
    const long leftAt = findText(text, leftMarker, start, letters);
    if (leftAt == -1) return {};
    // inner is the 1-based position just past the left marker. For "x=[ab]" with "[" and "]",
    // leftAt is 3, inner is 4 and rightAt is 6, so the result is the 2 bytes "ab".
    const long inner = leftAt + static_cast<long>(leftMarker.size());
    const long rightAt = findText(text, rightMarker, inner, letters);
    if (rightAt == -1) return {};
    return std::string(text.substr(inner - 1, rightAt - inner));
}

std::string headerValueAfterColon(std::string_view text) {
    const long colon = findText(text, ":");
    if (colon == -1) return {};
    // substr(colon) with a 1-based colon starts at the byte right after the colon.
    return trimSpaces(text.substr(colon));
}

std::string extractSetCookies(const TextArray& headerLines) {
    constexpr std::string_view kSetCookie = "set-cookie:";
    // The 1-based position just past "set-cookie:", that is 12.
    const long valueStart = static_cast<long>(kSetCookie.size()) + 1;
    std::string result;
    for (const std::string& line : headerLines) {
        // Only lines that start with the marker count, in any letter case.
        if (findText(line, kSetCookie, 1, Case::ignore) != 1) continue;
        const long semicolon = findText(line, ";", valueStart);
        std::string item;
        if (semicolon != -1) {
            // For "Set-Cookie: a=1; Path=/" the semicolon is at 16, so 4 bytes from index 11 give
            // " a=1", trimmed to "a=1"; the attributes are dropped.
            item = trimSpaces(std::string_view(line).substr(
                valueStart - 1, semicolon - valueStart));
        } else {
            // A cookie without attributes is still a cookie.
            item = trimSpaces(std::string_view(line).substr(valueStart - 1));
            if (item.empty()) continue;
        }
        if (!result.empty()) result += kCookieSeparator;
        result += item;
    }
    return result;
}

std::string cookieName(std::string_view item) {
    const long equals = findText(item, "=");
    return trimSpaces(equals == -1 ? item : item.substr(0, equals - 1));
}

bool hasCookieNamed(const TextArray& items, std::string_view name) {
    for (const std::string& item : items)
        if (cookieName(item) == name) return true;
    return false;
}

long indexOfText(const TextArray& items, std::string_view text) {
    for (std::size_t i = 0; i < items.size(); ++i)
        if (items[i] == text) return static_cast<long>(i) + 1;
    return -1;
}

std::string removeDuplicateItems(std::string_view text,
                                 std::string_view separator) {
    // A set, not a scan of what was kept: long cookie texts stay linear.
    std::unordered_set<std::string> kept;
    std::string result;
    for (std::string& piece : splitText(text, separator)) {
        // The first of each repeated piece is kept; pieces compare byte for byte.
        if (kept.count(piece) != 0) continue;
        result += piece;
        result += separator;
        kept.insert(std::move(piece));
    }
    dropLastBytes(result, separator.size());
    return result;
}

std::string mergeCookies(std::string& oldCookies, std::string& newCookies) {
    for (std::string* text : {&oldCookies, &newCookies}) {
        *text = trimSpaces(*text);
        // A trailing ";" gets a space so that it is read as a separator when the text is split on
        // "; ".
        if (!text->empty() && text->back() == ';') *text += ' ';
    }
    TextArray items = splitText(newCookies, kCookieSeparator);
    // The names of everything in `items` so far, old items taken included.
    std::unordered_set<std::string> names;
    for (const std::string& item : items) names.insert(cookieName(item));
    for (const std::string& oldItem : splitText(oldCookies, kCookieSeparator))
        if (names.insert(cookieName(oldItem)).second) items.push_back(oldItem);

    oldCookies.clear();
    for (const std::string& item : items) {
        // A deleted cookie has already blocked its old item above, so old "c=5" with new
        // "c=deleted" leaves no c at all.
        if (endsWith(item, kDeleted)) continue;
        oldCookies += item;
        oldCookies += kCookieSeparator;
    }
    dropLastBytes(oldCookies, kCookieSeparator.size());
    oldCookies = removeDuplicateItems(oldCookies, kCookieSeparator);
    return oldCookies;
}

}  // namespace dial
