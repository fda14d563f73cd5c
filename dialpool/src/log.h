// One line per event on stdout: a sentence for a person, or a JSON object.
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace dialpool {

enum class LogFormat { text, json };
// How much a line matters to whoever reads the journal.
enum class Level { info, warning, error };
// Where stdout goes. A terminal or a file gets a UTC time in front of each
// text line; the journal stamps lines itself and takes the level as a
// "<N>" prefix instead.
enum class LogSink { plain, journal };

class Logger {
public:
    explicit Logger(LogFormat format, LogSink sink = LogSink::plain) : format_(format), sink_(sink) {}

    // `fields` gets "ts" and "event" in front; `text` is the line as a
    // person reads it.
    void event(Level level, const std::string& name, nlohmann::ordered_json fields, const std::string& text);
    void event(const std::string& name, nlohmann::ordered_json fields, const std::string& text) {
        event(Level::info, name, std::move(fields), text);
    }
    // For lines written often: the fields already written as one JSON
    // object ("{...}").
    void eventWritten(Level level, const std::string& name, std::string_view fieldsObject, const std::string& text);

    LogFormat format() const { return format_; }

private:
    void write(std::string line);

    LogFormat format_;
    LogSink sink_;
    std::mutex mutex_;
};

double unixNow();
// "3.2" : one decimal, for seconds in text lines.
std::string oneDecimal(double value);

// "2026-12-13T04:50:33.123Z"
std::string utcTimestamp(std::chrono::system_clock::time_point at);
// Control characters (C0 and DEL) as \n, \r, \t or \xHH, so that text from
// a machine's reply or a file can neither end the line nor drive a terminal.
std::string escapeControls(std::string_view text);
// One text line without its line end: time or priority, then the escaped text.
std::string textLine(Level level, LogSink sink, std::chrono::system_clock::time_point at, std::string_view text);
// systemd sets JOURNAL_STREAM to "DEVICE:INODE" of the journal's socket; it
// counts only while stdout is that very socket (a child may inherit the
// variable with stdout sent elsewhere).
bool isJournalStream(const char* journalStream, unsigned long long device, unsigned long long inode);
// The sink for this process's stdout.
LogSink stdoutSink();

}  // namespace dialpool
