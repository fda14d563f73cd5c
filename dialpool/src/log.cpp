#include "log.h"

#include "flat_json.h"

#include <chrono>
#include <cmath>
#include <cstdio>

namespace dialpool {

double unixNow() {
    using namespace std::chrono;
    return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count() / 1e6;
}

std::string oneDecimal(double value) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.1f", value);
    return buf;
}

void Logger::eventWritten(Level, const std::string& name, std::string_view fieldsObject, const std::string& text) {
    std::string line;
    if (format_ == LogFormat::json) {
        line.reserve(fieldsObject.size() + 48);
        line += "{\"ts\":";
        FlatJson::appendNumber(line, std::round(unixNow() * 1000) / 1000);
        line += ",\"event\":";
        FlatJson::appendText(line, name);
        if (fieldsObject.size() > 2) {
            line += ',';
            line += fieldsObject.substr(1);
        } else {
            line += '}';
        }
    } else {
        line = text;
    }
    line += '\n';
    std::lock_guard<std::mutex> lock(mutex_);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

void Logger::event(Level, const std::string& name, nlohmann::ordered_json fields, const std::string& text) {
    std::string line;
    if (format_ == LogFormat::json) {
        nlohmann::ordered_json out = nlohmann::ordered_json::object();
        out["ts"] = std::round(unixNow() * 1000) / 1000;
        out["event"] = name;
        for (auto& [k, v] : fields.items()) out[k] = std::move(v);
        line = out.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    } else {
        line = text;
    }
    line += '\n';
    std::lock_guard<std::mutex> lock(mutex_);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

}  // namespace dialpool
