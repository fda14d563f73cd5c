// The window's fields as the core sees them. The real window implements this
// over its controls; tests give the core an in-memory map.
//
// The window is the program's record: handlers keep no copies of what they
// show, they read back what they wrote (a reply is made of the fields' texts).
#pragma once

#include <string>
#include <string_view>

namespace dial {

enum class Field {
    entryName,         // 编辑框1
    userName,          // 编辑框2
    password,          // 编辑框3
    clientAddress,     // 编辑框4
    time1,             // 编辑框5
    task,              // 编辑框6
    elapsed,           // 编辑框7
    log,               // 编辑框8
    time2,             // 编辑框9
    hostInUse,         // 编辑框10
    queryResponse,     // 编辑框11
    queryIp,           // 编辑框12
    region,            // 编辑框13
    host1StatusLabel,  // 标签14
    host2StatusLabel,  // 标签15
};

// The field's role name, as tests and the end-to-end probe call it. A switch
// without default, so that a new field that lacks a name is flagged.
constexpr std::string_view fieldName(Field field) {
    switch (field) {
        case Field::entryName: return "entryName";
        case Field::userName: return "userName";
        case Field::password: return "password";
        case Field::clientAddress: return "clientAddress";
        case Field::time1: return "time1";
        case Field::task: return "task";
        case Field::elapsed: return "elapsed";
        case Field::log: return "log";
        case Field::time2: return "time2";
        case Field::hostInUse: return "hostInUse";
        case Field::queryResponse: return "queryResponse";
        case Field::queryIp: return "queryIp";
        case Field::region: return "region";
        case Field::host1StatusLabel: return "host1StatusLabel";
        case Field::host2StatusLabel: return "host2StatusLabel";
    }
    return {};
}

// All texts are GBK.
class WindowFields {
public:
    virtual ~WindowFields() = default;
    virtual std::string readText(Field field) = 0;
    virtual void setText(Field field, std::string_view text) = 0;
    // Adds the text at the end; the previous text stays, nothing goes between.
    virtual void appendText(Field field, std::string_view text) = 0;
    virtual void setCaption(Field label, std::string_view text) = 0;
};

}  // namespace dial
