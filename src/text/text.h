// GBK text rules shared by every subsystem.
//
// Text is GBK bytes held in std::string; a missing text is the empty text.
// Positions are 1-based byte positions; a failed search gives -1.
// Searches step over double-byte characters: a byte of 0x80 or more starts
// one, so no match ever begins on a trail byte.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dial {

// A counted byte string that may hold NUL bytes.
using ByteBuffer = std::string;

// Pieces of a split. The text rules number them from 1; here piece k is
// element k - 1.
using TextArray = std::vector<std::string>;

// How a search compares letters: exactly, or folding ASCII A to Z only.
enum class Case { exact, ignore };

// First occurrence of `needle` in `text` that begins at or after `start`
// (0 and 1 both mean the first byte). Returns its 1-based position or -1.
// An empty needle matches at the first character boundary at or after start.
long findText(std::string_view text, std::string_view needle, long start = 1,
              Case letters = Case::exact);

// ASCII-only case changes; every other byte, GBK ones included, is kept.
std::string toLowerAscii(std::string_view text);
std::string toUpperAscii(std::string_view text);

// Splits at every separator that begins on a character boundary. An empty
// text gives no pieces; an empty separator gives the whole text as the one
// piece. Empty pieces before a separator are kept; the remainder after the
// last separator is a piece only when it is not empty.
TextArray splitText(std::string_view text, std::string_view separator,
                    std::optional<std::size_t> maxPieces = std::nullopt);

// Removes half-width spaces and GBK full-width spaces (A1 A1) from both ends.
std::string trimSpaces(std::string_view text);

// Folds GBK full-width characters to ASCII, then reads optional blanks, an
// optional sign and the leading digits. No digits gives 0.
std::int64_t textToInteger(std::string_view text);

// The bytes up to the first NUL (all of them when there is none).
std::string_view upToNul(std::string_view bytes);

}  // namespace dial
