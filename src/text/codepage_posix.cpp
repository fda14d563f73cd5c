// Native stand-in for the platform's conversions: GBK through iconv, UTF-8
// by hand. Both reproduce what the Windows build gives under Wine, invalid
// input included, so that the same tests hold on both builds.
#include "text/codepage.h"

#include <iconv.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <iterator>

#include "text/cp936_tables.h"

namespace dial {

namespace {

// U+FFFD replaces a malformed UTF-8 sequence. '?' replaces GBK bytes or UTF-16 units that have no
// mapping.
constexpr char16_t kReplacement = 0xFFFD;
constexpr char kDefaultChar = '?';

// Owns one iconv descriptor and closes it exactly once. iconv_open reports failure as (iconv_t)-1,
// which is what valid() tests.
class IconvHandle {
public:
    IconvHandle(const char* to, const char* from) : handle_(iconv_open(to, from)) {}
    ~IconvHandle() {
        if (valid()) iconv_close(handle_);
    }
    IconvHandle(const IconvHandle&) = delete;
    IconvHandle& operator=(const IconvHandle&) = delete;

    bool valid() const { return handle_ != reinterpret_cast<iconv_t>(-1); }
    iconv_t get() const { return handle_; }

private:
    iconv_t handle_;
};

// Writes the unit low byte first, as UTF-16LE: 0x4E2D goes out as 0x2D, then 0x4E.
void appendUnit(ByteBuffer& out, char16_t unit) {
    out.push_back(static_cast<char>(unit & 0xFF));
    out.push_back(static_cast<char>(unit >> 8));
}

// The caller must keep 2 * index + 1 inside wide.
char16_t unitAt(std::string_view wide, std::size_t index) {
    return static_cast<char16_t>(static_cast<unsigned char>(wide[2 * index]) |
                                 static_cast<unsigned char>(wide[2 * index + 1]) << 8);
}

// Runs iconv over `input`, appending to `out`. Where iconv stops at
// something it cannot convert, `onFailure` appends the replacement and
// returns how many input bytes it stands for.
template <typename OnFailure>
bool convertWithIconv(const char* to, const char* from, std::string_view input, std::string& out,
                      OnFailure onFailure) {
    IconvHandle converter(to, from);
    if (!converter.valid()) return false;
    // iconv's prototype takes char**, but the input is only read through it.
    char* in = const_cast<char*>(input.data());
    std::size_t inLeft = input.size();
    // Output passes through a 4096-byte scratch chunk, which is appended to out after each iconv
    // call.
    std::string chunk(4096, '\0');
    while (inLeft > 0) {
        char* outPtr = chunk.data();
        std::size_t outLeft = chunk.size();
        const std::size_t done = iconv(converter.get(), &in, &inLeft, &outPtr, &outLeft);
        // errno is saved at once, before the append below can change it.
        const int error = errno;
        // Whatever converted before a stop is kept, so text ahead of a bad byte is never lost.
        out.append(chunk.data(), chunk.size() - outLeft);
        if (done != static_cast<std::size_t>(-1)) break;
        // E2BIG only means the chunk filled up, so the loop reuses the chunk and goes on.
        if (error == E2BIG) continue;
        // EILSEQ (invalid sequence) and EINVAL (sequence cut off at the end of input) go to
        // onFailure. Any other error fails the whole conversion.
        if (error != EILSEQ && error != EINVAL) return false;
        // onFailure must return between 1 and inLeft for the loop to advance and stay inside
        // input.
        const std::size_t skipped = onFailure(std::string_view(in, inLeft), out);
        in += skipped;
        inLeft -= skipped;
    }
    return true;
}

using cp936::PrivateUseRange;

// Counts trail bytes per lead in a range, leaving out 0x7F when the span covers it. For example,
// trails 0x40..0xFE give 191 - 1 = 190.
std::size_t rowLength(const PrivateUseRange& range) {
    std::size_t length = range.lastTrail - range.firstTrail + 1u;
    if (range.firstTrail <= 0x7F && 0x7F <= range.lastTrail) --length;  // 0x7F is no trail byte
    return length;
}

// Maps a lead/trail pair by its row-major position in the first range that contains it. For a
// range with trails 0x40..0xA0 (96 per row), lead firstLead + 1 and trail 0x80 give firstUnit + 96
// + 63. The column is one less past 0x7F.
std::optional<char16_t> privateUseUnit(unsigned char lead, unsigned char trail) {
    if (trail == 0x7F) return std::nullopt;
    for (const auto& range : cp936::kPrivateUseRanges) {
        if (lead < range.firstLead || lead > range.lastLead || trail < range.firstTrail ||
            trail > range.lastTrail)
            continue;
        std::size_t column = trail - range.firstTrail;
        if (trail > 0x7F && range.firstTrail < 0x7F) --column;
        return static_cast<char16_t>(range.firstUnit + (lead - range.firstLead) * rowLength(range) +
                                     column);
    }
    return std::nullopt;
}

// Bytes for a unit iconv's GBK lacks but the platform's code page has.
std::optional<std::string> platformOnlyBytes(char16_t unit) {
    // Does the reverse of privateUseUnit. offset / perRow picks the lead and offset % perRow the
    // trail, and a trail at or past 0x7F is moved up by one to skip it.
    for (const auto& range : cp936::kPrivateUseRanges) {
        const std::size_t perRow = rowLength(range);
        const std::size_t count = perRow * (range.lastLead - range.firstLead + 1u);
        if (unit < range.firstUnit || unit >= range.firstUnit + count) continue;
        const std::size_t offset = unit - range.firstUnit;
        std::size_t trail = range.firstTrail + offset % perRow;
        if (range.firstTrail < 0x7F && trail >= 0x7F) ++trail;
        return std::string{static_cast<char>(range.firstLead + offset / perRow),
                           static_cast<char>(trail)};
    }
    // The unit that a lone 0xFF decodes to maps back to that single byte. Otherwise the code
    // searches kBestFit, which lower_bound needs sorted by unit.
    if (unit == cp936::kUnitOfByteFF) return std::string(1, '\xFF');
    const auto* end = std::end(cp936::kBestFit);
    const auto* fit = std::lower_bound(std::begin(cp936::kBestFit), end, unit,
                                       [](const cp936::BestFit& f, char16_t u) { return f.unit < u; });
    if (fit == end || fit->unit != unit) return std::nullopt;
    // Codes below 0x100 are one byte. Larger codes are written high byte first.
    if (fit->code < 0x100) return std::string(1, static_cast<char>(fit->code));
    return std::string{static_cast<char>(fit->code >> 8), static_cast<char>(fit->code & 0xFF)};
}

ByteBuffer gbkToUnits(std::string_view input) {
    ByteBuffer out;
    const bool converted =
        convertWithIconv("UTF-16LE", "GBK", input, out, [](std::string_view rest, ByteBuffer& o) {
            const auto lead = static_cast<unsigned char>(rest[0]);
            // A lone 0xFF decodes to its own unit and consumes one byte.
            if (lead == 0xFF) {
                appendUnit(o, cp936::kUnitOfByteFF);
                return std::size_t{1};
            }
            // A byte below 0x81 that iconv rejects, or a lead with no byte after it, becomes one
            // '?' and consumes one byte.
            if (lead < 0x81 || rest.size() < 2) {
                appendUnit(o, kDefaultChar);
                return std::size_t{1};
            }
            // A lead byte takes the next byte with it, whatever that is.
            const auto unit = privateUseUnit(lead, static_cast<unsigned char>(rest[1]));
            appendUnit(o, unit.value_or(kDefaultChar));
            return std::size_t{2};
        });
    // If iconv cannot open, or fails in some other way, the result is an empty buffer, which
    // multiByteToWide returns as failure.
    return converted ? out : ByteBuffer{};
}

std::string unitsToGbk(std::string_view wide) {
    std::string out;
    const bool converted =
        convertWithIconv("GBK", "UTF-16LE", wide, out, [](std::string_view rest, std::string& o) {
            // One default character per unit: a surrogate pair gives two.
            if (rest.size() < 2) return rest.size();
            // The unit where iconv stopped gets the platform's bytes when the tables have them,
            // and '?' otherwise.
            const auto bytes = platformOnlyBytes(unitAt(rest, 0));
            o += bytes.value_or(std::string(1, kDefaultChar));
            return std::size_t{2};
        });
    return converted ? out : std::string{};
}

bool isContinuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// Decodes UTF-8. A bad sequence gives one U+FFFD: a lead byte with too few
// bytes left swallows the rest of the input; otherwise the sequence ends at
// the first byte that is no continuation, or just after the continuation
// that makes it overlong, a surrogate or beyond U+10FFFF.
ByteBuffer utf8ToUnits(std::string_view input) {
    ByteBuffer out;
    out.reserve(2 * input.size());
    std::size_t i = 0;
    while (i < input.size()) {
        const auto lead = static_cast<unsigned char>(input[i++]);
        if (lead < 0x80) {
            appendUnit(out, lead);
            continue;
        }
        std::size_t following = 0;
        std::uint32_t codePoint = 0;
        // 0xC0, 0xC1, bytes from 0xF5 up, and stray continuation bytes can never start a valid
        // sequence. Each one gives U+FFFD and consumes one byte. C2..DF leads cannot be overlong,
        // so two-byte sequences need no further check.
        if (lead >= 0xC2 && lead <= 0xDF) {
            following = 1;
            codePoint = lead & 0x1F;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            following = 2;
            codePoint = lead & 0x0F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            following = 3;
            codePoint = lead & 0x07;
        } else {
            appendUnit(out, kReplacement);
            continue;
        }
        if (input.size() - i < following) {
            appendUnit(out, kReplacement);
            break;
        }
        bool valid = true;
        for (std::size_t k = 0; k < following && valid; ++k) {
            const auto byte = static_cast<unsigned char>(input[i]);
            // The non-continuation byte is not consumed, so the outer loop decodes it again as a
            // new lead.
            if (!isContinuation(byte)) {
                valid = false;
                break;
            }
            ++i;
            codePoint = codePoint << 6 | (byte & 0x3F);
            // This check uses the bits known after the first continuation. 0x10..0x10F covers
            // U+10000..U+10FFFF, so F0 80 is rejected as overlong and F4 90 as beyond U+10FFFF.
            if (k == 0 && following == 3) valid = codePoint >= 0x10 && codePoint < 0x110;
            // For three-byte sequences, a value below 0x20 is overlong (E0 80..9F). 0x360..0x37F
            // are the surrogates (ED A0..BF).
            if (k == 0 && following == 2) valid = codePoint >= 0x20 && (codePoint < 0x360 || codePoint > 0x37F);
        }
        if (!valid) {
            appendUnit(out, kReplacement);
        } else if (codePoint >= 0x10000) {
            // Code points above U+FFFF become a surrogate pair. For example, U+1F600 minus 0x10000
            // is 0xF600, which gives 0xD83D and 0xDE00.
            codePoint -= 0x10000;
            appendUnit(out, static_cast<char16_t>(0xD800 | codePoint >> 10));
            appendUnit(out, static_cast<char16_t>(0xDC00 | (codePoint & 0x3FF)));
        } else {
            appendUnit(out, static_cast<char16_t>(codePoint));
        }
    }
    return out;
}

void appendUtf8(std::string& out, std::uint32_t codePoint) {
    if (codePoint < 0x80) {
        out.push_back(static_cast<char>(codePoint));
    } else if (codePoint < 0x800) {
        out.push_back(static_cast<char>(0xC0 | codePoint >> 6));
        out.push_back(static_cast<char>(0x80 | (codePoint & 0x3F)));
    } else if (codePoint < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | codePoint >> 12));
        out.push_back(static_cast<char>(0x80 | (codePoint >> 6 & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (codePoint & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | codePoint >> 18));
        out.push_back(static_cast<char>(0x80 | (codePoint >> 12 & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (codePoint >> 6 & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (codePoint & 0x3F)));
    }
}

bool isHighSurrogate(char16_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool isLowSurrogate(char16_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// Encodes UTF-16 as UTF-8; a surrogate without its partner becomes U+FFFD.
std::string unitsToUtf8(std::string_view wide) {
    std::string out;
    // An odd trailing byte is not read.
    const std::size_t count = wide.size() / 2;
    out.reserve(3 * count);
    for (std::size_t i = 0; i < count; ++i) {
        const char16_t unit = unitAt(wide, i);
        // A high surrogate followed by a low one is combined: D83D DE00 gives 0x10000 + (0x3D <<
        // 10) + 0x200 = U+1F600.
        if (isHighSurrogate(unit) && i + 1 < count && isLowSurrogate(unitAt(wide, i + 1))) {
            const char16_t low = unitAt(wide, ++i);
            appendUtf8(out, 0x10000 + ((unit - 0xD800u) << 10) + (low - 0xDC00u));
        } else if (isHighSurrogate(unit) || isLowSurrogate(unit)) {
            appendUtf8(out, kReplacement);
        } else {
            appendUtf8(out, unit);
        }
    }
    return out;
}

}  // namespace

ByteBuffer multiByteToWide(std::string_view bytes, unsigned codePage) {
    const std::string_view input = upToNul(bytes);
    if (input.empty()) return {};
    ByteBuffer units;
    // Only GBK and UTF-8 are handled. Any other code page leaves units empty, so the result is
    // empty.
    if (codePage == kCodePageGbk) {
        units = gbkToUnits(input);
    } else if (codePage == kCodePageUtf8) {
        units = utf8ToUnits(input);
    }
    // An empty conversion means failure, so no NUL unit is added.
    if (units.empty()) return {};
    units.append(2, '\0');  // one NUL unit
    return units;
}

std::string wideToMultiByte(std::string_view wideBytes, unsigned codePage) {
    // Counts whole units up to the first NUL unit or the end of the buffer. A trailing odd byte is
    // never read.
    std::size_t count = 0;
    while (2 * count + 1 < wideBytes.size() && unitAt(wideBytes, count) != 0) ++count;
    if (count == 0) return {};
    const std::string_view units = wideBytes.substr(0, 2 * count);
    std::string result;
    if (codePage == kCodePageGbk) {
        result = unitsToGbk(units);
    } else if (codePage == kCodePageUtf8) {
        result = unitsToUtf8(units);
    }
    // The result is also cut at its first NUL byte.
    return std::string(upToNul(result));
}

}  // namespace dial
