// The IPv4 region database of the node host (the ".db" file of ip2region),
// held whole in memory.
//
// File layout, all integers little-endian:
//   0   u32 offset of the first index entry
//   4   u32 offset of the last index entry
//   8   a coarse index for readers working from disk (not used here)
//   ... records: u32 city id, then "country|area|province|city|carrier" in
//       UTF-8, "0" for a part that is not known
//   first..last  index entries of 12 bytes: u32 start address, u32 end
//       address (inclusive), u32 record offset in the low 24 bits and record
//       length in the high 8; sorted, ranges do not overlap
// Bytes past the last entry (a copyright line) are ignored.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace dialpool {

// The parts of one record, "0" already turned into "".
struct RegionRecord {
    std::string_view country;
    std::string_view province;
    std::string_view city;
    std::string_view carrier;
};

class RegionDb {
public:
    // Checks the whole index once: every entry in order, every record inside
    // the file. On failure `error` says what is wrong, with the entry number.
    static std::optional<RegionDb> fromBytes(std::string bytes, std::string& error);
    // `error` starts with the path.
    static std::optional<RegionDb> load(const std::string& path, std::string& error);

    // The record of the range holding `address` (host order). Nothing when
    // no range holds it, or when its record is not five parts of UTF-8 text
    // fit for an answer.
    std::optional<RegionRecord> find(std::uint32_t address) const;

    std::size_t ranges() const { return count_; }
    std::size_t bytes() const { return bytes_.size(); }

private:
    RegionDb(std::string bytes, std::size_t firstEntry, std::size_t count)
        : bytes_(std::move(bytes)), firstEntry_(firstEntry), count_(count) {}

    std::string bytes_;
    std::size_t firstEntry_ = 0;
    std::size_t count_ = 0;
};

// The region as dialserver reads it (it keeps 12 bytes after the first 中国,
// or 中国香港 whole, and answers 查询超时2 when there is no 中国):
//   China: 中国 + province + city (a city that repeats or extends the province
//          stands for both), a space and the carrier when known:
//          中国广东省深圳市 电信, 中国北京市 联通, 中国香港 电讯盈科;
//          no place known: 中国 电信, or 中国未知 when nothing is;
//   elsewhere: 中国境外 + country: 中国境外美国;
//   no record, or a country not known (private and reserved ranges): "",
//   which dialserver does not take, so that no address the node host could
//   not place is published as a machine's public one.
std::string regionText(const std::optional<RegionRecord>& record);

}  // namespace dialpool
