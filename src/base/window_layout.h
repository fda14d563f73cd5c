// The main window's controls as data: one table drives their creation.
#pragma once

#include <optional>

#include "base/window_fields.h"

namespace dial {

// A label carries a field only for the two status labels, which setCaption addresses.
enum class ControlKind { label, edit, button };
// The action a button press runs. It is none for labels and edits, which take the default in
// ControlSpec and so omit it. Each of the other four actions sits on exactly one button in
// kControls.
enum class ButtonAction { none, connect, disconnect, reconnect, pingHostInUse };

// One row of kControls. Its index plus kFirstControlId is its command identifier, e.g. edit1 at
// index 1 gets 1002, so reordering rows renumbers every control after the change.
struct ControlSpec {
    // Used only to name the control in diagnostics. Nothing looks controls up by it.
    const char* name;  // the control's name in the layout, for diagnostics
    ControlKind kind;
    // Position and size inside the client area. The lowest controls, the three bottom buttons, end
    // at y = 462 + 32 = 494, inside kWindowHeight.
    int x, y, width, height;  // client coordinates, pixels
    // The first caption or edit text. For the entry, user and password edits, initialText may
    // replace it with a build-configured value.
    const char* text;         // GBK
    // The field the core reads and writes this control through; nullopt for plain labels and for
    // buttons.
    std::optional<Field> field;
    // Left at none for every row that is not a button.
    ButtonAction action = ButtonAction::none;
};

// The title bar text, GBK like every text in the table.
inline constexpr const char* kWindowCaption = "\xB2\xA6\xBA\xC5\xB7\xFE\xCE\xF1\xB6\xCB";  // 拨号服务端
// The outer window size in pixels; the controls' coordinates are client ones.
inline constexpr int kWindowWidth = 325;
inline constexpr int kWindowHeight = 530;

// The TCP server control has no visible form and is not in this table.
inline constexpr ControlSpec kControls[] = {
    {"label1", ControlKind::label, 20, 20, 80, 24, "\xC3\xFB\xB3\xC6", std::nullopt},  // 名称
    {"edit1", ControlKind::edit, 120, 20, 80, 20, "VadaDOZO", Field::entryName},
    {"label2", ControlKind::label, 20, 54, 80, 24, "\xD3\xC3\xBB\xA7", std::nullopt},  // 用户
    {"edit2", ControlKind::edit, 120, 54, 80, 20, "VADA2024", Field::userName},
    {"label14", ControlKind::label, 220, 54, 80, 24, "\xB1\xEA\xC7\xA9", Field::host1StatusLabel},  // 标签
    {"label3", ControlKind::label, 20, 88, 80, 24, "\xC3\xDC\xC2\xEB", std::nullopt},  // 密码
    {"edit3", ControlKind::edit, 120, 88, 80, 20, "147258", Field::password},
    {"label15", ControlKind::label, 220, 88, 80, 24, "\xB1\xEA\xC7\xA9", Field::host2StatusLabel},  // 标签
    {"label4", ControlKind::label, 20, 122, 80, 24, "\xBF\xCD\xBB\xA7", std::nullopt},  // 客户
    {"edit4", ControlKind::edit, 120, 122, 180, 20, "", Field::clientAddress},
    {"label5", ControlKind::label, 20, 156, 80, 24, "\xCA\xB1\xBC\xE4" "1", std::nullopt},  // 时间1
    {"edit5", ControlKind::edit, 120, 152, 180, 20, "", Field::time1},
    {"label6", ControlKind::label, 20, 190, 80, 24, "\xC8\xCE\xCE\xF1", std::nullopt},  // 任务
    {"edit6", ControlKind::edit, 120, 190, 80, 20, "", Field::task},
    {"label7", ControlKind::label, 20, 224, 80, 24, "\xBA\xC4\xCA\xB1", std::nullopt},  // 耗时
    {"edit7", ControlKind::edit, 120, 224, 80, 20, "", Field::elapsed},
    {"label8", ControlKind::label, 20, 258, 80, 24, "\xC8\xD5\xD6\xBE", std::nullopt},  // 日志
    {"edit8", ControlKind::edit, 120, 258, 180, 20, "", Field::log},
    {"label9", ControlKind::label, 20, 292, 80, 24, "\xCA\xB1\xBC\xE4" "2", std::nullopt},  // 时间2
    {"edit9", ControlKind::edit, 120, 292, 180, 20, "", Field::time2},
    {"label10", ControlKind::label, 20, 326, 80, 24, "\xBD\xD3\xBF\xDA", std::nullopt},  // 接口
    {"edit10", ControlKind::edit, 120, 326, 100, 20, "", Field::hostInUse},
    {"button4", ControlKind::button, 230, 321, 80, 32, "\xB0\xB4\xC5\xA5", std::nullopt, ButtonAction::pingHostInUse},  // 按钮
    {"label11", ControlKind::label, 20, 360, 80, 24, "\xB2\xE9\xD1\xAF", std::nullopt},  // 查询
    {"edit11", ControlKind::edit, 120, 360, 180, 20, "", Field::queryResponse},
    {"label12", ControlKind::label, 20, 394, 80, 24, "\xB2\xE9" "IP", std::nullopt},  // 查IP
    {"edit12", ControlKind::edit, 120, 394, 180, 20, "", Field::queryIp},
    {"label13", ControlKind::label, 20, 428, 80, 24, "\xB5\xD8\xC7\xF8", std::nullopt},  // 地区
    {"edit13", ControlKind::edit, 120, 428, 180, 20, "", Field::region},
    {"button1", ControlKind::button, 20, 462, 80, 32, "\xC1\xAC\xBD\xD3", std::nullopt, ButtonAction::connect},   // 连接
    {"button2", ControlKind::button, 120, 462, 80, 32, "\xB6\xCF\xBF\xAA", std::nullopt, ButtonAction::disconnect},  // 断开
    {"button3", ControlKind::button, 220, 462, 80, 32, "\xD6\xD8\xC1\xAC", std::nullopt, ButtonAction::reconnect},  // 重连
};

// Command identifiers of the controls: kFirstControlId + index in kControls.
inline constexpr int kFirstControlId = 1001;

}  // namespace dial
