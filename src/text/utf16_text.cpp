/*
 * Moves text between a code page and 16-bit units, going through the little-endian byte pairs that
 * multiByteToWide produces and wideToMultiByte reads.
 */
#include "text/codepage.h"

namespace dial {

// The units travel as little-endian byte pairs, whatever the host's order.
Utf16Text toUtf16(std::string_view text, unsigned codePage) {
    const ByteBuffer bytes = multiByteToWide(text, codePage);
    // A 6-byte buffer holds two units plus its NUL unit; a failed conversion's empty buffer gives
    // no units.
    Utf16Text units(bytes.size() < 2 ? 0 : bytes.size() / 2 - 1, Utf16Unit{});  // no NUL unit
    for (std::size_t i = 0; i < units.size(); ++i)
        units[i] = static_cast<Utf16Unit>(static_cast<unsigned char>(bytes[2 * i]) |
                                          static_cast<unsigned char>(bytes[2 * i + 1]) << 8);
    return units;
}

std::string fromUtf16(std::basic_string_view<Utf16Unit> units, unsigned codePage) {
    ByteBuffer bytes;
    bytes.reserve(2 * units.size());
    for (const Utf16Unit unit : units) {
        // Low byte first, as wideToMultiByte expects; a zero unit ends the text there.
        bytes.push_back(static_cast<char>(unit & 0xFF));
        bytes.push_back(static_cast<char>((unit >> 8) & 0xFF));
    }
    return wideToMultiByte(bytes, codePage);
}

}  // namespace dial
