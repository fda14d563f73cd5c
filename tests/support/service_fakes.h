// In-memory stand-ins for the window and the platform, for the tests of the
// dial tasks and the client service. Every write, run and send lands in one
// journal, so tests can check what happened and in which order.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/window_fields.h"
#include "dial/clock.h"
#include "dial/command_runner.h"
#include "service/service_ports.h"

namespace dial::test {

struct JournalEntry {
    std::string what;  // "set", "append", "caption", "send", "run", "ping", "get"
    std::string target;  // the field's name, the address, the command, the host or the URL
    std::string text;
    std::optional<Field> field = std::nullopt;  // for the field operations
};
using Journal = std::vector<JournalEntry>;

class FakeFields : public WindowFields {
public:
    explicit FakeFields(Journal& journal) : journal_(journal) {}
    std::map<Field, std::string> texts;

    std::string readText(Field field) override { return texts[field]; }
    void setText(Field field, std::string_view text) override {
        texts[field] = std::string(text);
        record("set", field, text);
    }
    void appendText(Field field, std::string_view text) override {
        texts[field] += std::string(text);
        record("append", field, text);
    }
    void setCaption(Field label, std::string_view text) override {
        texts[label] = std::string(text);
        record("caption", label, text);
    }

private:
    void record(const char* what, Field field, std::string_view text) {
        journal_.push_back({what, std::string(fieldName(field)), std::string(text), field});
    }

    Journal& journal_;
};

// Milliseconds on 2024-11-01 from 00:00:00.000, advanced by hand.
class FakeClock : public Clock {
public:
    std::int64_t millisecondsOfDay = (14 * 3600 + 5 * 60 + 9) * 1000;
    LocalTime now() override {
        LocalTime t;
        t.year = 2024;
        t.month = 11;
        t.day = 1;
        std::int64_t ms = millisecondsOfDay;
        t.milliseconds = static_cast<int>(ms % 1000);
        t.second = static_cast<int>(ms / 1000 % 60);
        t.minute = static_cast<int>(ms / 60000 % 60);
        t.hour = static_cast<int>(ms / 3600000 % 24);
        return t;
    }
};

// Each command gives its scripted output and takes its scripted time; a
// command without a script prints nothing at once.
class FakeRunner : public CommandRunner {
public:
    FakeRunner(Journal& journal, FakeClock& clock) : journal_(journal), clock_(clock) {}
    struct Script {
        std::string output;
        std::int64_t durationMs = 0;
    };
    std::map<std::string, Script> scripts;

    std::string runConsoleCommand(std::string_view command) override {
        journal_.push_back({"run", std::string(command), {}});
        const Script& script = scripts[std::string(command)];
        clock_.millisecondsOfDay += script.durationMs;
        return script.output;
    }

private:
    Journal& journal_;
    FakeClock& clock_;
};

// Hosts not listed do not answer.
class FakePinger : public Pinger {
public:
    explicit FakePinger(Journal& journal) : journal_(journal) {}
    std::map<std::string, long> replyMs;
    std::vector<unsigned> timeouts;

    long ping(const std::string& host, unsigned timeoutMs) override {
        journal_.push_back({"ping", host, {}});
        timeouts.push_back(timeoutMs);
        auto found = replyMs.find(host);
        return found == replyMs.end() ? -1 : found->second;
    }

private:
    Journal& journal_;
};

class FakeNodeLog : public NodeLogClient {
public:
    explicit FakeNodeLog(Journal& journal) : journal_(journal) {}
    ByteBuffer body;

    ByteBuffer get(const std::string& url) override {
        journal_.push_back({"get", url, {}});
        return body;
    }

private:
    Journal& journal_;
};

class FakeSender : public ReplySender {
public:
    explicit FakeSender(Journal& journal) : journal_(journal) {}
    void send(std::string_view address, std::string_view bytes) override {
        journal_.push_back({"send", std::string(address), std::string(bytes)});
    }

private:
    Journal& journal_;
};

inline std::vector<JournalEntry> entriesOf(const Journal& journal, std::string_view what) {
    std::vector<JournalEntry> found;
    for (const auto& entry : journal)
        if (entry.what == what) found.push_back(entry);
    return found;
}

// The targets of one kind of entry, in order: the commands run, the hosts
// pinged.
inline std::vector<std::string> targetsOf(const Journal& journal, std::string_view what) {
    std::vector<std::string> found;
    for (const auto& entry : entriesOf(journal, what)) found.push_back(entry.target);
    return found;
}

}  // namespace dial::test
