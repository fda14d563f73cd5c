/*
 * Turns clock readings into the texts the window shows and the stamps the tasks subtract. A local
 * time becomes a count of seconds with three millisecond digits appended, which is read back into
 * a number for subtraction. It also becomes a date text whose trailing zero time parts are left
 * off.
 */
#include "dial/time_texts.h"

namespace dial {

namespace {

// Days from 1970-01-01 in the proleptic Gregorian calendar.
std::int64_t daysFromCivil(std::int64_t year, unsigned month, unsigned day) {
    // Counts years from March so the leap day ends the year. Each 400-year era is exactly 146097
    // days, and 719468 is subtracted so that 1970-01-01 gives 0. For example, 2000-03-01 gives era
    // 5 and day of era 0, so 730485 - 719468 = 11017.
    year -= month <= 2 ? 1 : 0;
    const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
    const unsigned yearOfEra = static_cast<unsigned>(year - era * 400);
    const unsigned dayOfYear = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
    const unsigned dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    return era * 146097 + static_cast<std::int64_t>(dayOfEra) - 719468;
}

// Subtracted from every stamp alike, so the difference between two stamps is unaffected.
constexpr std::int64_t kStampEpochOffsetSeconds = 8 * 3600;

}  // namespace

std::string padLeftWithZeros(std::string_view text, int width) {
    // Computed as a signed long, so a width smaller than the text gives a negative count and the
    // text comes back whole.
    const long count = static_cast<long>(width) - static_cast<long>(text.size());
    std::string result;
    if (count > 0) result.assign(static_cast<std::size_t>(count), '0');
    result.append(text);
    return result;
}

std::int64_t secondsSinceStampEpoch(const LocalTime& time) {
    const std::int64_t days = daysFromCivil(time.year, static_cast<unsigned>(time.month),
                                            static_cast<unsigned>(time.day));
    // For example, 1970-01-01 08:00:00 gives 0, since the eight hours cancel the offset.
    return days * 86400 + std::int64_t{time.hour} * 3600 + std::int64_t{time.minute} * 60 +
           time.second - kStampEpochOffsetSeconds;
}

// For current dates the seconds have 10 digits, so the stamp is seconds × 1000 + milliseconds as
// 13 characters: 1700000000 s and 7 ms give "1700000000007".
std::string unixStampOf(const LocalTime& time) {
    std::string stamp = std::to_string(secondsSinceStampEpoch(time)) +
                        padLeftWithZeros(std::to_string(time.milliseconds), 3);
    if (stamp.size() < 13) stamp.append(13 - stamp.size(), '0');
    return stamp;
}

std::string currentUnixStamp(Clock& clock) {
    // Seconds and milliseconds come from the same reading, so a second
    // boundary between two readings cannot shift the stamp.
    return unixStampOf(clock.now());
}

std::int64_t stampValue(std::string_view stamp) {
    std::size_t pos = 0;
    const bool negative = !stamp.empty() && stamp[0] == '-';
    if (negative) pos = 1;
    // Unsigned arithmetic: an absurdly long text wraps instead of overflowing.
    std::uint64_t value = 0;
    // Reading stops at the first non-digit: an empty or non-numeric text gives 0, and "-12" gives
    // -12.
    for (; pos < stamp.size() && stamp[pos] >= '0' && stamp[pos] <= '9'; ++pos)
        value = value * 10 + static_cast<unsigned>(stamp[pos] - '0');
    return static_cast<std::int64_t>(negative ? 0 - value : value);
}

std::string elapsedText(std::int64_t startStamp, std::int64_t endStamp) {
    return std::to_string(endStamp - startStamp);
}

std::string dateTimeText(const LocalTime& time) {
    std::string text = std::to_string(time.year) + "\xC4\xEA" +  // 年
                       std::to_string(time.month) + "\xD4\xC2" +  // 月
                       std::to_string(time.day) + "\xC8\xD5";     // 日
    // A part is shown when it or any smaller part is nonzero. 9:00:05 shows hour, minute and
    // second, 9:30:00 shows hour and minute, and midnight shows the date alone.
    const bool withSecond = time.second != 0;
    const bool withMinute = withSecond || time.minute != 0;
    const bool withHour = withMinute || time.hour != 0;
    if (withHour) text += std::to_string(time.hour) + "\xCA\xB1";        // 时
    if (withMinute) text += std::to_string(time.minute) + "\xB7\xD6";    // 分
    if (withSecond) text += std::to_string(time.second) + "\xC3\xEB";    // 秒
    return text;
}

}  // namespace dial
