/*
 * Converts text between a multibyte code page and UTF-16 through the Win32 conversion calls. Each
 * direction cuts its input at the first NUL, sizes the output with a first call that passes no
 * buffer, then converts with a second call. Empty input, input too long for the int lengths, or
 * any failed call gives an empty result.
 */
#include "text/codepage.h"

#include <windows.h>

#include <climits>
#include <cstring>

namespace dial {

ByteBuffer multiByteToWide(std::string_view bytes, unsigned codePage) {
    const std::string_view input = upToNul(bytes);
    // The API takes int lengths; the halved limit also keeps the doubled byte count below in
    // range.
    if (input.empty() || input.size() > INT_MAX / 2) return {};
    const int inputLength = static_cast<int>(input.size());
    const int units = MultiByteToWideChar(codePage, 0, input.data(), inputLength, nullptr, 0);
    if (units <= 0) return {};
    std::wstring wide(static_cast<std::size_t>(units), L'\0');
    if (MultiByteToWideChar(codePage, 0, input.data(), inputLength, wide.data(), units) != units)
        return {};
    ByteBuffer result(2 * (wide.size() + 1), '\0');  // ends with one NUL unit
    // Windows wchar_t is a 16-bit little-endian unit, so this writes each unit low byte first.
    std::memcpy(result.data(), wide.data(), 2 * wide.size());
    return result;
}

std::string wideToMultiByte(std::string_view wideBytes, unsigned codePage) {
    std::wstring wide;
    // Reads pairs low byte first: bytes 41 00 00 00 give one unit, 'A', and stop at the NUL unit.
    // An odd last byte is dropped.
    for (std::size_t i = 0; i + 1 < wideBytes.size(); i += 2) {
        const auto unit = static_cast<wchar_t>(static_cast<unsigned char>(wideBytes[i]) |
                                               static_cast<unsigned char>(wideBytes[i + 1]) << 8);
        if (unit == L'\0') break;
        wide.push_back(unit);
    }
    if (wide.empty() || wide.size() > INT_MAX / 4) return {};
    const int wideLength = static_cast<int>(wide.size());
    const int size = WideCharToMultiByte(codePage, 0, wide.data(), wideLength, nullptr, 0,
                                         nullptr, nullptr);
    if (size <= 0) return {};
    std::string result(static_cast<std::size_t>(size), '\0');
    if (WideCharToMultiByte(codePage, 0, wide.data(), wideLength, result.data(), size, nullptr,
                            nullptr) != size)
        return {};
    return std::string(upToNul(result));
}

}  // namespace dial
