// One line per event on stdout: a sentence for a person, or a JSON object.
#pragma once

#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

namespace dialpool {

enum class LogFormat { text, json };
// How much a line matters to whoever reads the journal.
enum class Level { info, warning, error };

class Logger {
public:
    explicit Logger(LogFormat format) : format_(format) {}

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
    LogFormat format_;
    std::mutex mutex_;
};

double unixNow();
// "3.2" : one decimal, for seconds in text lines.
std::string oneDecimal(double value);

}  // namespace dialpool
