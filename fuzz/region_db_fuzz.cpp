// The node host's region database reader on any bytes: a file is refused
// with a reason, or every lookup finds what a plain walk over the index
// finds, and the region text made of it reads back in dialserver with the
// address intact.
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#include "region_db.h"
#include "service/ip_lookup.h"
#include "text/codepage.h"

namespace {

std::uint32_t u32At(std::string_view bytes, std::size_t at) {
    std::uint32_t v = 0;
    for (int k = 3; k >= 0; --k) v = v << 8 | static_cast<unsigned char>(bytes[at + k]);
    return v;
}

struct Entry {
    std::uint32_t start, end;
    std::string_view record;
};

// The index as written, for a file the reader took.
std::vector<Entry> plainIndex(std::string_view bytes) {
    std::vector<Entry> entries;
    for (std::size_t at = u32At(bytes, 0); at <= u32At(bytes, 4); at += 12) {
        const std::uint32_t pointer = u32At(bytes, at + 8);
        const std::size_t recordAt = pointer & 0xFFFFFF;
        entries.push_back({u32At(bytes, at), u32At(bytes, at + 4), bytes.substr(recordAt + 4, (pointer >> 24) - 4)});
    }
    return entries;
}

// Split at every '|' byte (the records are UTF-8, not GBK).
std::vector<std::string_view> pieces(std::string_view text) {
    std::vector<std::string_view> out;
    std::size_t from = 0;
    for (std::size_t bar; (bar = text.find('|', from)) != std::string_view::npos; from = bar + 1)
        out.push_back(text.substr(from, bar - from));
    out.push_back(text.substr(from));
    return out;
}

std::string_view known(std::string_view piece) { return piece == "0" ? std::string_view() : piece; }

void checkLookup(const dialpool::RegionDb& db, const std::vector<Entry>& entries, std::uint32_t address) {
    const Entry* holder = nullptr;
    for (const Entry& e : entries)
        if (e.start <= address && address <= e.end) holder = &e;
    const auto record = db.find(address);
    FUZZ_CHECK(holder || !record);
    // Plain ASCII in five parts is always fit for an answer: then it is found.
    if (holder && pieces(holder->record).size() == 5) {
        bool plain = true;
        for (char c : holder->record) plain = plain && c >= 0x20 && c < 0x7F;
        FUZZ_CHECK(!plain || record);
    }
    if (record) {
        // Its parts are the record's, "0" read as not known; the second
        // part (a wider area) is not read.
        const auto parts = pieces(holder->record);
        FUZZ_CHECK(parts.size() == 5);
        FUZZ_CHECK(record->country == known(parts[0]) && record->province == known(parts[2]) &&
                   record->city == known(parts[3]) && record->carrier == known(parts[4]));
    }
    const std::string region = dialpool::regionText(record);
    if (region.empty()) return;
    const std::string body = "IP：203.0.113.9，地区：" + region + "，";
    const auto read = dial::parseNodeLog(dial::decodeUtf8ToGbk(body, dial::kCodePageGbk));
    FUZZ_CHECK(read.has_value());
    FUZZ_CHECK(read->ip == "203.0.113.9");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    std::string error;
    const auto db = dialpool::RegionDb::fromBytes(bytes, error);
    if (!db) {
        FUZZ_CHECK(!error.empty());
        return 0;
    }
    const std::vector<Entry> entries = plainIndex(bytes);
    FUZZ_CHECK(db->ranges() == entries.size());
    std::vector<std::uint32_t> addresses = {0, 0xFFFFFFFFu};
    for (const Entry& e : entries) {
        FUZZ_CHECK(e.start <= e.end);
        addresses.insert(addresses.end(), {e.start, e.end, e.start - 1, e.end + 1, e.start + (e.end - e.start) / 2});
    }
    for (std::uint32_t address : addresses) checkLookup(*db, entries, address);
    return 0;
}
