/*
 * Runs the dial tasks as fixed sequences over the shared DialContext. Each writes the task code
 * and start time, stamps, runs one or two rasdial lines through the runner, then stamps again and
 * shows the elapsed milliseconds and end time. The stamps live in context.stamps, so
 * finishTimedTask measures from whichever takeStartStamp ran last. Field texts are read at the
 * moment each command line is built.
 */
#include "dial/dial_operations.h"

#include "dial/dial_commands.h"
#include "dial/time_texts.h"

namespace dial {

namespace {

// Parses the text stamp of one clock reading into its millisecond value, so elapsed is a plain
// subtraction.
std::int64_t newStamp(DialContext& context) {
    return stampValue(currentUnixStamp(context.clock));
}

std::string currentDialCommand(DialContext& context) {
    WindowFields& fields = context.fields;
    const std::string entry = fields.readText(Field::entryName);
    const std::string user = fields.readText(Field::userName);
    const std::string password = fields.readText(Field::password);
    return dialCommand(entry, user, password);
}

std::string currentHangUpCommand(DialContext& context) {
    return hangUpCommand(context.fields.readText(Field::entryName));
}

// A connect or disconnect is one command timed as a whole: the start stamp is taken before the
// command line is even read from the fields.
void runSingleCommandTask(DialContext& context, std::string_view taskCode,
                          std::string (*commandOf)(DialContext&)) {
    beginTask(context, taskCode);
    takeStartStamp(context);
    const std::string command = commandOf(context);
    // The log field is replaced, not appended, so it holds only this command's output.
    context.fields.setText(Field::log, context.runner.runConsoleCommand(command));
    finishTimedTask(context);
}

}  // namespace

void beginTask(DialContext& context, std::string_view taskCode) {
    context.fields.setText(Field::task, taskCode);
    context.fields.setText(Field::time1, dateTimeText(context.clock.now()));
}

void takeStartStamp(DialContext& context) {
    context.stamps.dialStartStamp = newStamp(context);
}

void finishTimedTask(DialContext& context) {
    context.stamps.dialEndStamp = newStamp(context);
    context.fields.setText(Field::elapsed,
                           elapsedText(context.stamps.dialStartStamp, context.stamps.dialEndStamp));
    context.fields.setText(Field::time2, dateTimeText(context.clock.now()));
}

void dialConnect(DialContext& context) {
    runSingleCommandTask(context, kTaskConnect, currentDialCommand);
}

void dialDisconnect(DialContext& context) {
    runSingleCommandTask(context, kTaskDisconnect, currentHangUpCommand);
}

void runRedial(DialContext& context, RedialTiming timing) {
    beginTask(context, kTaskReconnect);
    // With includeHangUp, elapsed covers both commands. With dialOnly, the stamp is taken after
    // the hang-up instead, so only the dial is timed.
    if (timing == RedialTiming::includeHangUp) takeStartStamp(context);
    context.fields.setText(Field::log,
                           context.runner.runConsoleCommand(currentHangUpCommand(context)));
    if (timing == RedialTiming::dialOnly) takeStartStamp(context);
    const std::string dialOutput = context.runner.runConsoleCommand(currentDialCommand(context));
    // Empty dial output leaves the hang-up text in log untouched. Otherwise appendText puts the
    // dial output straight after it, with nothing between.
    if (!dialOutput.empty()) context.fields.appendText(Field::log, dialOutput);
    finishTimedTask(context);
}

void dialReconnect(DialContext& context) {
    runRedial(context, RedialTiming::includeHangUp);
}

}  // namespace dial
