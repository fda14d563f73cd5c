// Code-page conversion: the platform's own on Windows, iconv elsewhere.
#pragma once

#include <string>
#include <string_view>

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

}  // namespace dial
