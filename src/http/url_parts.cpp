/*
 * Pulls host, port and path out of a URL by plain text search rather than a full parser. urlHost
 * lowercases the URL, picks one of two host forms and may cut off the port; urlPort and urlPath
 * both call urlHost and search around what it returns. The dot and colon searches walk character
 * boundaries and treat a byte of 0x80 or more as the first of two, so the second byte of a
 * double-byte character is never taken for a separator.
 */
#include "http/url_parts.h"

#include "http/header_text.h"
#include "text/text.h"

namespace dial {
namespace {

// Byte length of the character starting at index i (0-based).
std::size_t charLength(std::string_view text, std::size_t i) {
    // A lead byte at the very end counts as one byte, so the walk never steps past the text.
    return static_cast<unsigned char>(text[i]) >= 0x80 && i + 1 < text.size() ? 2 : 1;
}

// 1-based position of the last character `c` that begins before `before`,
// or -1. Walks character boundaries so a trail byte never matches.
long lastCharBefore(std::string_view text, char c, long before) {
    long found = -1;
    // before is a 1-based exclusive bound; a value of 1 or -1 lets no character qualify, so -1
    // comes back.
    for (std::size_t i = 0; i < text.size() && static_cast<long>(i) + 1 < before;
         i += charLength(text, i)) {
        if (text[i] == c) found = static_cast<long>(i) + 1;
    }
    return found;
}

bool endsWithChar(std::string_view text, char c) {
    return !text.empty() &&
           lastCharBefore(text, c, static_cast<long>(text.size()) + 1) ==
               static_cast<long>(text.size());
}

std::string hostByDepth(std::string s, int labelDepth, HostLabels labels) {
    s = replaceAllText(s, "http://", "");
    s = replaceAllText(s, "https://", "");
    const long slash = findText(s, "/");
    // slash is 1-based, so this keeps only the bytes before the first "/".
    if (slash != -1) s.resize(slash - 1);

    const long length = static_cast<long>(s.size());
    long p = length;
    // For "a.b.example.com" with depth 1, p goes from 15 to the dot at 12, and t becomes the dot
    // at 4. A p of -1 keeps every later search at -1, so nothing is cut.
    for (int i = 0; i < labelDepth; ++i) p = lastCharBefore(s, '.', p);
    const long t = lastCharBefore(s, '.', p);
    if (labels == HostLabels::baseDomainOnly) {
        // erase(0, t) with a 1-based t removes the dot as well, so the example gives
        // "example.com".
        if (t != -1) s.erase(0, t);
        return s;
    }
    // For the example, u is the dot at 2, which leaves "b.example.com".
    if (t != -1) {
        const long u = lastCharBefore(s, '.', t);
        if (u != -1) s.erase(0, u);
    }
    return s;
}

std::string hostByScheme(std::string s, HostLabels labels) {
    // The "/" gives textBetween a right marker when the URL has no path.
    if (!endsWithChar(s, '/')) s += '/';
    if (s.compare(0, 8, "https://") == 0) {
        s = textBetween(s, "https://", "/");
    } else {
        if (findText(s, "http://") == -1) s.insert(0, "http://");
        s = textBetween(s, "http://", "/");
    }
    if (labels == HostLabels::baseDomainOnly) {
        const TextArray labels = splitText(s, ".");
        // Keeps the last two labels. A port stays on the last one, so "a.b.example.com:81" gives
        // "example.com:81" before urlHost may cut the port.
        if (labels.size() >= 2)
            s = labels[labels.size() - 2] + "." + labels.back();
    }
    return s;
}

}  // namespace

std::string urlHost(std::string_view url, HostLabels labels, HostForm form,
                    std::optional<int> labelDepth) {
    std::string s = toLowerAscii(url);
    s = labelDepth ? hostByDepth(std::move(s), *labelDepth, labels)
                   : hostByScheme(std::move(s), labels);
    if (form == HostForm::withoutPort) {
        const long colon = findText(s, ":");
        if (colon != -1) s.resize(colon - 1);
    }
    return s;
}

int urlPort(std::string_view url) {
    const std::string host = urlHost(url, HostLabels::all, HostForm::withPort);
    const long colon = lastCharBefore(host, ':', static_cast<long>(host.size()) + 1);
    if (colon != -1)
        return static_cast<int>(textToInteger(std::string_view(host).substr(colon)));
    // Only the first five letters are compared, in any case.
    return toLowerAscii(url.substr(0, 5)) == "https" ? 443 : 80;
}

std::string urlPath(std::string_view url) {
    const std::string host = urlHost(url);
    const long hostAt = findText(url, host, 1, Case::ignore);
    const long slash = findText(url, "/", hostAt == -1 ? 1 : hostAt);
    if (slash == -1) return "/";
    return std::string(url.substr(slash - 1));
}

}  // namespace dial
