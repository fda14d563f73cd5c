// Code-page conversion: the platform's own on Windows, iconv elsewhere.
#pragma once

#include <string>
#include <string_view>
#include <type_traits>

#include "text/text.h"

namespace dial {

constexpr unsigned kCodePageGbk = 936;
constexpr unsigned kCodePageUtf8 = 65001;

// Bytes (read up to their first NUL) to UTF-16LE units ending in one NUL
// unit. Empty input, or input the platform cannot convert, gives an empty
// buffer.
ByteBuffer multiByteToWide(std::string_view bytes, unsigned codePage);

// UTF-16LE units (read up to the first NUL unit) to multi-byte text without
// terminator; characters the code page lacks become its default character.
std::string wideToMultiByte(std::string_view wideBytes, unsigned codePage);

// UTF-16 units as the platform's wide functions take them: wchar_t on
// Windows, char16_t where wchar_t is wider.
using Utf16Unit = std::conditional_t<sizeof(wchar_t) == 2, wchar_t, char16_t>;
using Utf16Text = std::basic_string<Utf16Unit>;

// The one pair for whole texts, GBK unless told otherwise: the window, the
// tools and the tests. Built on the two above, so they read up to the first
// NUL (unit), give no terminator, and turn what does not convert into the
// code page's default character.
Utf16Text toUtf16(std::string_view text, unsigned codePage = kCodePageGbk);
std::string fromUtf16(std::basic_string_view<Utf16Unit> units, unsigned codePage = kCodePageGbk);

}  // namespace dial
