// The local clock, behind an interface so that stamps and date texts can be
// tested with fixed times.
#pragma once

namespace dial {

struct LocalTime {
    int year = 1970;
    int month = 1;
    int day = 1;
    int hour = 0;
    int minute = 0;
    int second = 0;
    int milliseconds = 0;
};

class Clock {
public:
    virtual ~Clock() = default;
    // One reading of the local date and time, milliseconds included.
    virtual LocalTime now() = 0;
};

// GetLocalTime on Windows, localtime_r + clock_gettime elsewhere.
Clock& systemClock();

}  // namespace dial
