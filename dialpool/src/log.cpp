/*
 * Formats log lines and writes them to stdout. Text lines get a UTC timestamp, or a syslog
 * priority when stdout is the journal, followed by the text with control characters escaped. JSON
 * lines start with "ts" and "event" and go on with the caller's fields, built with nlohmann in
 * event or spliced from a ready-made object string in eventWritten. Each line ends in write, which
 * holds a mutex so that lines written through one Logger from different threads do not interleave.
 */
#include "log.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "flat_json.h"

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

std::string utcTimestamp(std::chrono::system_clock::time_point at) {
    using namespace std::chrono;
    const auto ms = floor<milliseconds>(at).time_since_epoch().count();
    // Floors toward minus infinity so millis stays in 0..999 before the epoch: -1 ms gives seconds
    // (-1 - 999) / 1000 = -1 and millis -1 + 1000 = 999.
    const auto seconds = static_cast<std::time_t>(ms >= 0 ? ms / 1000 : (ms - 999) / 1000);
    const int millis = static_cast<int>(ms - static_cast<long long>(seconds) * 1000);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900, utc.tm_mon + 1,
                  utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, millis);
    return buf;
}

std::string escapeControls(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        // Bytes from 0x80 up pass through untouched, so UTF-8 text is kept.
        if (byte >= 0x20 && byte != 0x7F) {
            out += c;
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else {
            char hex[5];
            // "\x1b" is four characters plus the terminator, hence five bytes.
            std::snprintf(hex, sizeof hex, "\\x%02x", byte);
            out += hex;
        }
    }
    return out;
}

std::string textLine(Level level, LogSink sink, std::chrono::system_clock::time_point at, std::string_view text) {
    std::string line;
    if (sink == LogSink::journal) {
        // syslog priorities: 6 info, 4 warning, 3 error
        line = level == Level::error ? "<3>" : level == Level::warning ? "<4>" : "<6>";
    } else {
        line = utcTimestamp(at) + " ";
    }
    return line + escapeControls(text);
}

bool isJournalStream(const char* journalStream, unsigned long long device, unsigned long long inode) {
    if (!journalStream || !*journalStream) return false;
    char* end = nullptr;
    const unsigned long long wantDevice = std::strtoull(journalStream, &end, 10);
    // Expects exactly DEVICE:INODE in decimal, such as "8:1234"; a missing number or any trailing
    // character rejects it.
    if (end == journalStream || *end != ':') return false;
    const char* inodeText = end + 1;
    const unsigned long long wantInode = std::strtoull(inodeText, &end, 10);
    if (end == inodeText || *end != '\0') return false;
    return wantDevice == device && wantInode == inode;
}

LogSink stdoutSink() {
    struct stat out {};
    if (fstat(fileno(stdout), &out) != 0) return LogSink::plain;
    return isJournalStream(std::getenv("JOURNAL_STREAM"), out.st_dev, out.st_ino) ? LogSink::journal
                                                                                   : LogSink::plain;
}

void Logger::event(Level level, const std::string& name, nlohmann::ordered_json fields, const std::string& text) {
    if (format_ != LogFormat::json) return write(textLine(level, sink_, std::chrono::system_clock::now(), text));
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    // Rounded to milliseconds: 1700000000.12345 becomes 1700000000.123.
    out["ts"] = std::round(unixNow() * 1000) / 1000;
    out["event"] = name;
    // A field named "ts" or "event" replaces that value but keeps its place in front, since
    // ordered_json keeps the first insertion's position.
    for (auto& [k, v] : fields.items()) out[k] = std::move(v);
    // Invalid UTF-8 is replaced instead of making dump throw.
    write(out.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

void Logger::eventWritten(Level level, const std::string& name, std::string_view fieldsObject,
                          const std::string& text) {
    if (format_ != LogFormat::json) return write(textLine(level, sink_, std::chrono::system_clock::now(), text));
    std::string line;
    line.reserve(fieldsObject.size() + 48);
    line += "{\"ts\":";
    FlatJson::appendTime(line, unixNow());
    line += ",\"event\":";
    FlatJson::appendText(line, name);
    // Expects "{...}". "{}" just closes the object, while for {"a":1} only the opening brace is
    // dropped and its closing brace ends the line.
    if (fieldsObject.size() > 2) {
        line += ',';
        line += fieldsObject.substr(1);
    } else {
        line += '}';
    }
    write(std::move(line));
}

// Each line in one write(2), straight to the descriptor: whole lines for
// the journal or a pipe, and no stdio buffer to flush.
void Logger::write(std::string line) {
    line += '\n';
    std::lock_guard<std::mutex> lock(mutex_);
    std::fflush(stdout);  // whatever else went through stdio goes first
    const char* at = line.data();
    std::size_t left = line.size();
    while (left > 0) {
        const ssize_t n = ::write(STDOUT_FILENO, at, left);
        if (n < 0 && errno == EINTR) continue;
        // A partial write continues where it stopped. An error other than EINTR, or a zero-byte
        // write, drops the rest of the line.
        if (n <= 0) return;
        at += n;
        left -= static_cast<std::size_t>(n);
    }
}

}  // namespace dialpool
