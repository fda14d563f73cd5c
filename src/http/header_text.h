// Request header blocks and cookie texts.
//
// A header block is lines separated by CR LF; a cookie text is items
// separated by "; ". Every operation here accepts any input, the empty text
// included.
#pragma once

#include <string>
#include <string_view>

#include "text/text.h"

namespace dial {

// Upper-cases the first letter of each header name and of each word after a
// "-" in it; drops lines without a colon. No trailing CR LF.
std::string normalizeHeaderNames(std::string_view headers);

// The word with its first byte upper-cased when that is an ASCII a to z.
std::string capitalizeWord(std::string_view word);

// The text between the first `left` at or after `start` and the first
// `right` after it; empty when either is missing. In both markers "#引号"
// stands for a double quote.
std::string textBetween(std::string_view text, std::string_view left,
                        std::string_view right, long start = 1,
                        Case letters = Case::exact);

// Everything after the first colon, trimmed; empty without a colon.
std::string headerValueAfterColon(std::string_view text);

// The name=value items of the Set-Cookie lines, joined with "; ".
std::string extractSetCookies(const TextArray& headerLines);

// Merges the cookies a response set into those that were sent: the new
// items first, then the old ones whose names the response did not mention,
// without deleted cookies or exact repeats. Leaves the merged text in
// `oldCookies` and the trimmed new text in `newCookies`.
std::string mergeCookies(std::string& oldCookies, std::string& newCookies);

// The trimmed text before the first "=", or the whole trimmed item.
std::string cookieName(std::string_view item);

bool hasCookieNamed(const TextArray& items, std::string_view name);

// Keeps the first of each exactly repeated item, in order.
std::string removeDuplicateItems(std::string_view text,
                                 std::string_view separator);

// Every occurrence of `from` (at character boundaries, left to right, not
// rescanning what was put in) replaced by `to`.
std::string replaceAllText(std::string_view text, std::string_view from,
                           std::string_view to);

// 1-based index of the first member equal to `text`, or -1.
long indexOfText(const TextArray& items, std::string_view text);

}  // namespace dial
