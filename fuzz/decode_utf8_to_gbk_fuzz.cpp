// decodeUtf8ToGbk: stops at the first NUL, never yields a NUL, gives
// well-formed GBK, and keeps the ASCII of valid UTF-8 in order.
#include "fuzz_support.h"
#include "service/ip_lookup.h"
#include "text/codepage.h"

namespace {

bool isValidUtf8(std::string_view bytes) {
    std::size_t i = 0;
    while (i < bytes.size()) {
        const auto lead = static_cast<unsigned char>(bytes[i]);
        std::size_t following;
        std::uint32_t codePoint;
        if (lead < 0x80) { ++i; continue; }
        if (lead >= 0xC2 && lead <= 0xDF) { following = 1; codePoint = lead & 0x1F; }
        else if (lead >= 0xE0 && lead <= 0xEF) { following = 2; codePoint = lead & 0x0F; }
        else if (lead >= 0xF0 && lead <= 0xF4) { following = 3; codePoint = lead & 0x07; }
        else return false;
        if (bytes.size() - i - 1 < following) return false;
        for (std::size_t k = 1; k <= following; ++k) {
            const auto byte = static_cast<unsigned char>(bytes[i + k]);
            if ((byte & 0xC0) != 0x80) return false;
            codePoint = codePoint << 6 | (byte & 0x3F);
        }
        const std::uint32_t smallest[] = {0, 0x80, 0x800, 0x10000};
        if (codePoint < smallest[following] || codePoint > 0x10FFFF ||
            (codePoint >= 0xD800 && codePoint <= 0xDFFF))
            return false;
        i += following + 1;
    }
    return true;
}

// Code page 936 as the converter writes it: single bytes below 0x80, 0x80
// (the euro sign) and 0xFF (U+F8F5); lead bytes 81 to FE with a trail byte
// 40 to FE other than 7F. The search rule of the text helpers is coarser
// (every byte from 0x80 starts a pair), so 0x80 and 0xFF are told apart here.
bool isGbkSingleByte(unsigned char byte) { return byte < 0x80 || byte == 0x80 || byte == 0xFF; }

bool isWellFormedGbk(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        if (isGbkSingleByte(lead)) { ++i; continue; }
        if (i + 1 >= text.size()) return false;
        const auto trail = static_cast<unsigned char>(text[i + 1]);
        if (trail < 0x40 || trail == 0x7F || trail == 0xFF) return false;
        i += 2;
    }
    return true;
}

// The ASCII characters of well-formed GBK, in order.
std::string gbkAsciiCharacters(std::string_view text) {
    std::string ascii;
    for (std::size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        if (lead < 0x80) ascii += text[i];
        i += isGbkSingleByte(lead) ? 1 : 2;
    }
    return ascii;
}

// `part` is a subsequence of `whole`.
bool inOrderWithin(std::string_view part, std::string_view whole) {
    std::size_t at = 0;
    for (char c : part) {
        at = whole.find(c, at);
        if (at == std::string_view::npos) return false;
        ++at;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const std::string gbk = dial::decodeUtf8ToGbk(bytes, dial::kCodePageGbk);
    FUZZ_CHECK(gbk.find('\0') == std::string::npos);
    FUZZ_CHECK(isWellFormedGbk(gbk));

    const std::string_view prefix = bytes.substr(0, bytes.find('\0'));
    FUZZ_CHECK(gbk.empty() == prefix.empty());
    if (prefix.size() != bytes.size()) FUZZ_CHECK(dial::decodeUtf8ToGbk(prefix, dial::kCodePageGbk) == gbk);

    if (isValidUtf8(prefix)) {
        std::string ascii;
        for (char c : prefix)
            if (static_cast<unsigned char>(c) < 0x80) ascii += c;
        FUZZ_CHECK(inOrderWithin(ascii, gbkAsciiCharacters(gbk)));
        if (ascii.size() == prefix.size()) FUZZ_CHECK(gbk == prefix);
    }
    return 0;
}
