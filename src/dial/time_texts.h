// Time stamps, elapsed times and date-time texts of the dial tasks.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "dial/clock.h"

namespace dial {

// The text with "0" put in front until it is `width` bytes long; a text at
// least that long comes back unchanged.
std::string padLeftWithZeros(std::string_view text, int width);

// Whole seconds from 1970-01-01 08:00:00 to the given local date and time,
// both read as calendar values without any time zone conversion.
std::int64_t secondsSinceStampEpoch(const LocalTime& time);

// Seconds and milliseconds of one reading, as decimal text, right-padded with
// "0" to 13 characters. In UTC+8 this is Unix time in milliseconds.
std::string unixStampOf(const LocalTime& time);
std::string currentUnixStamp(Clock& clock);

// A stamp text read as one decimal number with an optional leading "-".
std::int64_t stampValue(std::string_view stamp);

// end - start in decimal, "-" in front when negative.
std::string elapsedText(std::int64_t startStamp, std::int64_t endStamp);

// Like 2024年11月1日14时5分9秒 (GBK); trailing zero time fields are left out.
std::string dateTimeText(const LocalTime& time);

}  // namespace dial
