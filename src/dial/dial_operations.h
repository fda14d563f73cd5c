// Connect, Disconnect and Reconnect: run rasdial, keep its output in `log`
// and record the task code, start and end times and elapsed milliseconds.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/window_fields.h"
#include "dial/clock.h"
#include "dial/command_runner.h"

namespace dial {

// The stamp values of the last timed task, in milliseconds; kept between
// tasks and shared with the client service's redial.
struct DialStamps {
    std::int64_t dialStartStamp = 0;
    std::int64_t dialEndStamp = 0;
};

struct DialContext {
    WindowFields& fields;
    DialStamps& stamps;
    CommandRunner& runner;
    Clock& clock;
};

// Task codes shown in `task`.
inline constexpr std::string_view kTaskConnect = "1";
inline constexpr std::string_view kTaskDisconnect = "2";
inline constexpr std::string_view kTaskReconnect = "3";

void dialConnect(DialContext& context);
void dialDisconnect(DialContext& context);
void dialReconnect(DialContext& context);

// Where a redial takes its start stamp: Reconnect times both commands, the
// client service times the dial alone.
enum class RedialTiming { includeHangUp, dialOnly };

// task := "3", time1, hang-up output into `log`, dial output appended, then
// the end stamp, `elapsed` and `time2`.
void runRedial(DialContext& context, RedialTiming timing);

// The pieces the tasks are made of.
void beginTask(DialContext& context, std::string_view taskCode);  // task, time1
void takeStartStamp(DialContext& context);                        // dialStartStamp
void finishTimedTask(DialContext& context);  // dialEndStamp, elapsed, time2

}  // namespace dial
