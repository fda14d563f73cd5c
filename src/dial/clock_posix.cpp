/*
 * Implements the system clock on POSIX by taking one CLOCK_REALTIME reading and splitting it into
 * local calendar parts, so the date and the milliseconds come from the same instant.
 */
#include <ctime>

#include "dial/clock.h"

namespace dial {

namespace {

class PosixClock final : public Clock {
public:
    LocalTime now() override {
        timespec ts{};
        clock_gettime(CLOCK_REALTIME, &ts);
        std::tm parts{};
        localtime_r(&ts.tv_sec, &parts);
        LocalTime time;
        // std::tm counts years from 1900 and months from 0, hence the two offsets.
        time.year = parts.tm_year + 1900;
        time.month = parts.tm_mon + 1;
        time.day = parts.tm_mday;
        time.hour = parts.tm_hour;
        time.minute = parts.tm_min;
        time.second = parts.tm_sec;
        time.milliseconds = static_cast<int>(ts.tv_nsec / 1000000);
        return time;
    }
};

}  // namespace

Clock& systemClock() {
    static PosixClock clock;
    return clock;
}

}  // namespace dial
