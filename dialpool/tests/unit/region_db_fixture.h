// Region database files made by hand, as the format lays them out.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace dialpool::test {

inline std::uint32_t ip(const char* text) {
    in_addr a{};
    EXPECT_EQ(inet_pton(AF_INET, text, &a), 1) << text;
    return ntohl(a.s_addr);
}

inline void putU32(std::string& out, std::size_t at, std::uint32_t v) {
    for (int k = 0; k < 4; ++k) out[at + k] = static_cast<char>(v >> (8 * k));
}

struct Range {
    const char* start;
    const char* end;
    std::string record;  // without the city id
};

// A database file as the format lays it out: header, records, index.
inline std::string buildDb(const std::vector<Range>& ranges) {
    std::string out(8, '\0');
    std::vector<std::pair<std::uint32_t, std::uint32_t>> pointers;
    for (const Range& r : ranges) {
        pointers.emplace_back(static_cast<std::uint32_t>(out.size()), static_cast<std::uint32_t>(4 + r.record.size()));
        out += std::string("\x01\x00\x00\x00", 4) + r.record;
    }
    const std::size_t first = out.size();
    for (std::size_t k = 0; k < ranges.size(); ++k) {
        std::string entry(12, '\0');
        putU32(entry, 0, ip(ranges[k].start));
        putU32(entry, 4, ip(ranges[k].end));
        putU32(entry, 8, pointers[k].first | pointers[k].second << 24);
        out += entry;
    }
    putU32(out, 0, static_cast<std::uint32_t>(first));
    putU32(out, 4, static_cast<std::uint32_t>(out.size() - 12));
    return out + "trailing words";
}

}  // namespace dialpool::test
