// Readable Chinese in tests: write the literal in UTF-8, get its GBK bytes
// (through the program's own conversions, so both builds agree).
#pragma once

#include <string>
#include <string_view>

#include "text/codepage.h"

namespace dial {

inline std::string gbk(std::string_view utf8Text) {
    return fromUtf16(toUtf16(utf8Text, kCodePageUtf8), kCodePageGbk);
}

inline std::string utf8(std::string_view gbkText) {
    return fromUtf16(toUtf16(gbkText, kCodePageGbk), kCodePageUtf8);
}

}  // namespace dial
