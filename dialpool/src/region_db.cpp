/*
 * Loads a binary region database wholly into memory, checks its index once, and looks addresses up
 * in it. The header holds two little-endian offsets, of the first and of the last 12-byte index
 * entry. load reads the file after stat checks, and fromBytes validates the header and every
 * entry, so find can read entries and records without further bounds checks. find binary-searches
 * the sorted ranges and splits the record text into five '|'-separated parts, and regionText
 * builds the answer text from them.
 */
#include "region_db.h"

#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>

namespace dialpool {

namespace {

constexpr std::size_t kHeaderBytes = 8;
constexpr std::size_t kEntryBytes = 12;
constexpr std::size_t kCityIdBytes = 4;
// Far above any real file (about 9 MB); a wrong path to something huge is
// refused before it is read.
constexpr std::uint64_t kMaxFileBytes = 512ull * 1024 * 1024;

// Little-endian; the caller must ensure the four bytes at `at` lie inside `bytes`.
std::uint32_t u32At(std::string_view bytes, std::size_t at) {
    const auto* b = reinterpret_cast<const unsigned char*>(bytes.data() + at);
    return std::uint32_t(b[0]) | std::uint32_t(b[1]) << 8 | std::uint32_t(b[2]) << 16 |
           std::uint32_t(b[3]) << 24;
}

struct Entry {
    std::uint32_t start, end, recordAt, recordBytes;
};

// An entry is start, end, then one word whose low 24 bits give the record's offset and high 8 bits
// its length. Example: 0x2A001234 gives recordAt 0x1234 and recordBytes 42, so records are at most
// 255 bytes.
Entry entryAt(std::string_view bytes, std::size_t at) {
    const std::uint32_t pointer = u32At(bytes, at + 8);
    return {u32At(bytes, at), u32At(bytes, at + 4), pointer & 0xFFFFFFu, pointer >> 24};
}

// Well-formed UTF-8 without control characters, and without the full-width
// comma and colon that separate the fields of the node host's answer.
bool fitForAnswer(std::string_view text) {
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    for (std::size_t i = 0; i < n;) {
        const unsigned char c = s[i];
        if (c < 0x80) {
            if (c < 0x20 || c == 0x7F) return false;
            ++i;
            continue;
        }
        std::size_t length;
        std::uint32_t code;
        // Lead bytes 0xC0, 0xC1 and 0xF5 and above fall through to false, which already rules out
        // overlong two-byte forms; the check below covers only three- and four-byte ones.
        if (c >= 0xC2 && c <= 0xDF) length = 2, code = c & 0x1F;
        else if (c >= 0xE0 && c <= 0xEF) length = 3, code = c & 0x0F;
        else if (c >= 0xF0 && c <= 0xF4) length = 4, code = c & 0x07;
        else return false;
        // A sequence cut off by the end of the text is refused.
        if (n - i < length) return false;
        for (std::size_t k = 1; k < length; ++k) {
            if ((s[i + k] & 0xC0) != 0x80) return false;
            code = code << 6 | (s[i + k] & 0x3F);
        }
        const bool overlong = (length == 3 && code < 0x800) || (length == 4 && code < 0x10000);
        const bool surrogate = code >= 0xD800 && code <= 0xDFFF;
        if (overlong || surrogate || code > 0x10FFFF || code == 0xFF0C || code == 0xFF1A) return false;
        i += length;
    }
    return true;
}

constexpr std::string_view kChina = "中国";

// A part of "0" marks an unknown value and becomes empty.
std::string_view known(std::string_view part) { return part == "0" ? std::string_view() : part; }

}  // namespace

std::optional<RegionDb> RegionDb::fromBytes(std::string bytes, std::string& error) {
    if (bytes.size() < kHeaderBytes) {
        error = "too short for a region database (" + std::to_string(bytes.size()) + " bytes)";
        return std::nullopt;
    }
    // Widened to 64 bits so that last + kEntryBytes cannot overflow.
    const std::uint64_t first = u32At(bytes, 0);
    const std::uint64_t last = u32At(bytes, 4);
    // Example: first 8, last 32 gives 24 bytes, two whole steps, so three entries, and the file
    // must hold at least 44 bytes.
    if (first < kHeaderBytes || last < first || (last - first) % kEntryBytes != 0 ||
        last + kEntryBytes > bytes.size()) {
        error = "bad header: index from " + std::to_string(first) + " to " + std::to_string(last) +
                " does not fit a file of " + std::to_string(bytes.size()) + " bytes";
        return std::nullopt;
    }
    // The +1 counts the last entry, which the offsets include.
    const std::size_t count = static_cast<std::size_t>((last - first) / kEntryBytes + 1);
    std::uint32_t previousEnd = 0;
    for (std::size_t k = 0; k < count; ++k) {
        const Entry e = entryAt(bytes, static_cast<std::size_t>(first + k * kEntryBytes));
        const std::string where = "index entry " + std::to_string(k + 1) + " of " + std::to_string(count);
        // Ranges must ascend and not touch: each start must lie above the previous end. find's
        // binary search relies on this.
        if (e.start > e.end || (k > 0 && e.start <= previousEnd)) {
            error = where + ": range out of order";
            return std::nullopt;
        }
        // Each record must at least hold the 4-byte city id; the sum is taken in 64 bits so it
        // cannot wrap.
        if (e.recordBytes < kCityIdBytes || std::uint64_t(e.recordAt) + e.recordBytes > bytes.size()) {
            error = where + ": record outside the file";
            return std::nullopt;
        }
        previousEnd = e.end;
    }
    return RegionDb(std::move(bytes), static_cast<std::size_t>(first), count);
}

std::optional<RegionDb> RegionDb::load(const std::string& path, std::string& error) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        error = path + ": " + std::strerror(errno);
        return std::nullopt;
    }
    // Checked before reading, so a directory or a huge file is refused without allocating for it.
    if (!S_ISREG(info.st_mode) || std::uint64_t(info.st_size) > kMaxFileBytes) {
        error = path + ": not a region database (not a regular file of at most 512 MiB)";
        return std::nullopt;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in.is_open()) {
        error = path + ": " + std::strerror(errno);
        return std::nullopt;
    }
    std::string bytes;
    bytes.resize(static_cast<std::size_t>(info.st_size));
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // A short read is an error rather than a truncated database.
    if (in.gcount() != static_cast<std::streamsize>(bytes.size())) {
        error = path + ": cannot read (" + std::to_string(in.gcount()) + " of " +
                std::to_string(bytes.size()) + " bytes)";
        return std::nullopt;
    }
    auto db = fromBytes(std::move(bytes), error);
    // Errors from fromBytes get the path put in front.
    if (!db) error = path + ": " + error;
    return db;
}

std::optional<RegionRecord> RegionDb::find(std::uint32_t address) const {
    // The first entry that starts after the address; the one before it is
    // the only one that can hold it.
    std::size_t low = 0, high = count_;
    // Example: starts 10, 20, 30 and address 25 end with low 2, so the entry starting at 20 is
    // checked; if it ends at 22, 25 is past it and nothing is found.
    while (low < high) {
        const std::size_t mid = low + (high - low) / 2;
        if (u32At(bytes_, firstEntry_ + mid * kEntryBytes) <= address) low = mid + 1;
        else high = mid;
    }
    // The address lies below the first range.
    if (low == 0) return std::nullopt;
    const Entry e = entryAt(bytes_, firstEntry_ + (low - 1) * kEntryBytes);
    if (address > e.end) return std::nullopt;

    // The 4-byte city id is skipped; only the text after it is used.
    std::string_view text(bytes_.data() + e.recordAt + kCityIdBytes, e.recordBytes - kCityIdBytes);
    // A record with unusable text gives no result rather than a partial one.
    if (!fitForAnswer(text)) return std::nullopt;
    std::array<std::string_view, 5> parts;
    for (std::size_t k = 0; k < parts.size(); ++k) {
        const std::size_t bar = text.find('|');
        // A bar must follow each of the first four parts and none the fifth; a fifth bar or a
        // missing one rejects the record.
        if ((bar == std::string_view::npos) != (k == parts.size() - 1)) return std::nullopt;
        parts[k] = text.substr(0, bar);
        text.remove_prefix(bar == std::string_view::npos ? text.size() : bar + 1);
    }
    // parts[1] is a wider area ("华南"), left out of the region text.
    return RegionRecord{known(parts[0]), known(parts[2]), known(parts[3]), known(parts[4])};
}

namespace {

// dialserver reads what follows the first 中国 up to the next one, so the
// text after it must not hold another, not even where two parts meet
// (中|国...). Dropping one can join another (中中国国): until none is left.
std::string withoutChina(std::string text) {
    // The search restarts from the beginning after each erase, because an erase can form a new
    // occurrence where the two sides meet.
    for (std::size_t at; (at = text.find(kChina)) != std::string::npos;) text.erase(at, kChina.size());
    return text;
}

}  // namespace

std::string regionText(const std::optional<RegionRecord>& record) {
    // No record, or an unknown country, gives an empty text.
    if (!record || record->country.empty()) return {};
    // Outside China the text is the fixed 中国 prefix, then 境外 and the country, with every 中国
    // removed from that tail.
    if (record->country != kChina) return "中国" + withoutChina("境外" + std::string(record->country));

    std::string places;
    std::string_view previous;
    for (std::string_view part : {record->province, record->city}) {
        // The country is said once: dialserver reads what follows the first 中国.
        while (part.substr(0, kChina.size()) == kChina) part.remove_prefix(kChina.size());
        // An empty part, or a city equal to the province, is skipped.
        if (part.empty() || part == previous) continue;
        // 北京|北京市: the city's name holds the province's.
        if (!previous.empty() && part.substr(0, previous.size()) == previous)
            places.resize(places.size() - previous.size());
        places += part;
        previous = part;
    }
    // Run again on the joined text, since a province and a city can form 中国 where they meet.
    places = withoutChina(std::move(places));
    const std::string carrier = withoutChina(std::string(record->carrier));
    std::string text = "中国" + places;
    if (!carrier.empty()) text += " " + carrier;
    else if (places.empty()) text += "未知";
    return text;
}

}  // namespace dialpool
