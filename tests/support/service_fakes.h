// In-memory stand-ins for the window and the platform, for the client
// service's tests. Every write and every send lands in one journal, so tests
// can check what happened and in which order.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/window_fields.h"
#include "dial/clock.h"
#include "dial/command_runner.h"
#include "service/service_ports.h"

namespace dial::test {

struct JournalEntry {
    std::string what;  // "set", "append", "caption", "send", "run", "ping", "get"
    std::string target;
    std::string text;
};
using Journal = std::vector<JournalEntry>;

inline std::string fieldName(Field field) {
    static const char* const names[] = {
        "entryName", "userName", "password", "clientAddress", "time1",
        "task", "elapsed", "log", "time2", "hostInUse",
        "queryResponse", "queryIp", "region", "host1StatusLabel", "host2StatusLabel"};
    return names[static_cast<int>(field)];
}

class FakeFields : public WindowFields {
public:
    explicit FakeFields(Journal& journal) : journal_(journal) {}
    std::map<Field, std::string> texts;

    std::string readText(Field field) override { return texts[field]; }
    void setText(Field field, std::string_view text) override {
        texts[field] = std::string(text);
        journal_.push_back({"set", fieldName(field), std::string(text)});
    }
    void appendText(Field field, std::string_view text) override {
        texts[field] += std::string(text);
        journal_.push_back({"append", fieldName(field), std::string(text)});
    }
    void setCaption(Field label, std::string_view text) override {
        texts[label] = std::string(text);
        journal_.push_back({"caption", fieldName(label), std::string(text)});
    }

private:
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

// Each command gives its scripted output and takes its scripted time.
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

}  // namespace dial::test
