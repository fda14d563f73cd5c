/*
 * Implements the system clock on Windows with one GetLocalTime call, whose fields already match
 * LocalTime's ranges: the full year, months from 1, milliseconds 0 to 999.
 */
#include <windows.h>

#include "dial/clock.h"

namespace dial {

namespace {

class WindowsClock final : public Clock {
public:
    LocalTime now() override {
        SYSTEMTIME st{};
        GetLocalTime(&st);
        LocalTime time;
        time.year = st.wYear;
        time.month = st.wMonth;
        time.day = st.wDay;
        time.hour = st.wHour;
        time.minute = st.wMinute;
        time.second = st.wSecond;
        time.milliseconds = st.wMilliseconds;
        return time;
    }
};

}  // namespace

Clock& systemClock() {
    static WindowsClock clock;
    return clock;
}

}  // namespace dial
