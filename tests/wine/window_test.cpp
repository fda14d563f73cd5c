// The window as an operator sees it: caption, size, place, every control.
#include <gtest/gtest.h>

#include <cwctype>
#include <regex>

#include "text/codepage.h"
#include "wine/program_driver.h"

namespace dialtest {
namespace {

// One expected child control. x and y are in the main window's client coordinates, the same as
// ChildControl::placeInParent.
struct ExpectedControl {
    const char* name;
    const wchar_t* className;
    int x, y, width, height;
    const wchar_t* text;  // nullptr: checked separately
};

// Written from the window's layout, independently of the program's table.
const ExpectedControl kExpected[] = {
    {"label1", L"Static", 20, 20, 80, 24, L"名称"},
    {"edit1", L"Edit", 120, 20, 80, 20, L"VadaDOZO"},
    {"label2", L"Static", 20, 54, 80, 24, L"用户"},
    {"edit2", L"Edit", 120, 54, 80, 20, nullptr},
    {"label14", L"Static", 220, 54, 80, 24, L"标签"},
    {"label3", L"Static", 20, 88, 80, 24, L"密码"},
    {"edit3", L"Edit", 120, 88, 80, 20, nullptr},
    {"label15", L"Static", 220, 88, 80, 24, L"标签"},
    {"label4", L"Static", 20, 122, 80, 24, L"客户"},
    {"edit4", L"Edit", 120, 122, 180, 20, L""},
    {"label5", L"Static", 20, 156, 80, 24, L"时间1"},
    {"edit5", L"Edit", 120, 152, 180, 20, L""},
    {"label6", L"Static", 20, 190, 80, 24, L"任务"},
    {"edit6", L"Edit", 120, 190, 80, 20, L""},
    {"label7", L"Static", 20, 224, 80, 24, L"耗时"},
    {"edit7", L"Edit", 120, 224, 80, 20, L""},
    {"label8", L"Static", 20, 258, 80, 24, L"日志"},
    {"edit8", L"Edit", 120, 258, 180, 20, L""},
    {"label9", L"Static", 20, 292, 80, 24, L"时间2"},
    {"edit9", L"Edit", 120, 292, 180, 20, L""},
    {"label10", L"Static", 20, 326, 80, 24, L"接口"},
    {"edit10", L"Edit", 120, 326, 100, 20, L""},
    {"button4", L"Button", 230, 321, 80, 32, L"按钮"},
    {"label11", L"Static", 20, 360, 80, 24, L"查询"},
    {"edit11", L"Edit", 120, 360, 180, 20, L""},
    {"label12", L"Static", 20, 394, 80, 24, L"查IP"},
    {"edit12", L"Edit", 120, 394, 180, 20, L""},
    {"label13", L"Static", 20, 428, 80, 24, L"地区"},
    {"edit13", L"Edit", 120, 428, 180, 20, L""},
    {"button1", L"Button", 20, 462, 80, 32, L"连接"},
    {"button2", L"Button", 120, 462, 80, 32, L"断开"},
    {"button3", L"Button", 220, 462, 80, 32, L"重连"},
};

// Lower-cases both sides so that the class comparison does not depend on letter case.
std::wstring lower(std::wstring text) {
    for (wchar_t& c : text) c = static_cast<wchar_t>(std::towlower(c));
    return text;
}

// Checks the outer window, borders included: it must measure 325 by 530 pixels.
TEST(Window, CaptionSizeAndCentredPlace) {
    RunningProgram program;
    ASSERT_TRUE(program.window());
    EXPECT_EQ(textOf(program.window()), L"拨号服务端");
    RECT outer{};
    GetWindowRect(program.window(), &outer);
    EXPECT_EQ(outer.right - outer.left, 325);
    EXPECT_EQ(outer.bottom - outer.top, 530);
    // Centring uses integer division: on a 1024-pixel-wide screen the left edge must be at (1024 -
    // 325) / 2 = 349.
    EXPECT_EQ(outer.left, (GetSystemMetrics(SM_CXSCREEN) - 325) / 2);
    EXPECT_EQ(outer.top, (GetSystemMetrics(SM_CYSCREEN) - 530) / 2);

    const LONG style = GetWindowLongW(program.window(), GWL_STYLE);
    EXPECT_TRUE(style & WS_SYSMENU);
    EXPECT_TRUE(style & WS_MINIMIZEBOX);
    EXPECT_FALSE(style & WS_MAXIMIZEBOX);
    // Without WS_THICKFRAME the user cannot resize the window by dragging its border.
    EXPECT_FALSE(style & WS_THICKFRAME) << "the border must be fixed";
    EXPECT_FALSE(GetWindowLongW(program.window(), GWL_EXSTYLE) & WS_EX_TOPMOST);
    EXPECT_TRUE(IsWindowVisible(program.window()));
}

TEST(Window, EveryControlHasItsClassPlaceSizeAndStartText) {
    RunningProgram program;
    ASSERT_TRUE(program.window());
    std::vector<ChildControl> controls = program.children();
    // The table must list every child in window order; a missing or extra control fails here,
    // before any index is used.
    ASSERT_EQ(controls.size(), std::size(kExpected));
    for (std::size_t i = 0; i < controls.size(); ++i) {
        const ExpectedControl& want = kExpected[i];
        const ChildControl& got = controls[i];
        SCOPED_TRACE(want.name);
        EXPECT_EQ(lower(got.className), lower(want.className));
        EXPECT_EQ(got.placeInParent.left, want.x);
        EXPECT_EQ(got.placeInParent.top, want.y);
        EXPECT_EQ(got.placeInParent.right - got.placeInParent.left, want.width);
        EXPECT_EQ(got.placeInParent.bottom - got.placeInParent.top, want.height);
        // The rows with a null text are the user and password boxes; they are checked by pattern
        // at the end.
        if (want.text) EXPECT_EQ(got.text, want.text);
        EXPECT_TRUE(got.style & WS_VISIBLE);
        EXPECT_FALSE(got.style & WS_DISABLED);
        if (got.className == L"Edit") {
            EXPECT_TRUE(got.style & WS_TABSTOP);
            EXPECT_TRUE(got.style & ES_AUTOHSCROLL);
            // Each of these styles would change what an operator can type or how it is shown, so
            // no edit box may have any of them.
            EXPECT_FALSE(got.style & (ES_MULTILINE | ES_READONLY | ES_PASSWORD | ES_UPPERCASE |
                                      ES_LOWERCASE | ES_NUMBER | ES_CENTER | ES_RIGHT));
            EXPECT_FALSE(got.style & (WS_HSCROLL | WS_VSCROLL));
            EXPECT_TRUE(got.exStyle & WS_EX_CLIENTEDGE);
        } else if (got.className == L"Button") {
            EXPECT_TRUE(got.style & WS_TABSTOP);
            // The low four bits hold the button type. BS_PUSHBUTTON is 0 there, so a
            // BS_DEFPUSHBUTTON would fail this check.
            EXPECT_EQ(got.style & 0x0F, BS_PUSHBUTTON) << "no button is a default button";
        } else {
            // Static captions must be centred horizontally: SS_CENTER within SS_TYPEMASK.
            EXPECT_EQ(got.style & SS_TYPEMASK, SS_CENTER);
            EXPECT_TRUE(got.style & SS_CENTERIMAGE) << "captions are centred vertically too";
        }
    }
    // The account defaults: four capitals and four digits, six digits.
    const std::string user = dial::fromUtf16(controls[3].text),
                      password = dial::fromUtf16(controls[6].text);
    // Indices 3 and 6 are edit2 and edit3 in kExpected. A user such as "ABCD1234" matches;
    // "abcd1234" does not.
    EXPECT_TRUE(std::regex_match(user, std::regex("[A-Z]{4}[0-9]{4}"))) << user;
    EXPECT_TRUE(std::regex_match(password, std::regex("[0-9]{6}"))) << password;
}

// Esc closes the window, and so ends the program, whatever has the focus.
TEST(Window, EscapeEndsTheProgramFromAnyControl) {
    // Each case starts a program of its own, because a passing case ends it.
    const struct {
        const char* where;
        int childIndex;  // -1: the window itself
    } cases[] = {{"entry name box", 1}, {"password box", 6}, {"log box", 17},
                 {"connect button", 29}, {"a label", 0}, {"the window", -1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.where);
        RunningProgram program;
        ASSERT_TRUE(program.window());
        // Indices follow kExpected: 1 is edit1, 6 is edit3, 17 is edit8, 29 is button1 and 0 is
        // label1.
        HWND target = c.childIndex < 0 ? program.window() : program.child(c.childIndex);
        // Posted, so the call returns at once. lParam sets a repeat count of 1 in the low word and
        // a scan code in bits 16 to 23.
        PostMessageW(target, WM_KEYDOWN, VK_ESCAPE, 0x00010001);
        // Passes only if the process has ended within 10 s.
        EXPECT_TRUE(program.waitForExit(std::chrono::seconds(10)));
    }
}

// Enter in the entry box must neither close the program nor start a button's action.
TEST(Window, EnterIsNotADefaultAction) {
    RunningProgram program;
    ASSERT_TRUE(program.window());
    HWND entry = program.child(1);
    // Both the key-down and the character are posted, as a real key press delivers both, since
    // either one could trigger an action.
    PostMessageW(entry, WM_KEYDOWN, VK_RETURN, 0x001C0001);
    PostMessageW(entry, WM_CHAR, L'\r', 0x001C0001);
    // A program that exits within 300 ms fails here.
    EXPECT_FALSE(program.waitForExit(std::chrono::milliseconds(300)));
    // Child 13 is edit7 in kExpected, which stays empty unless a task has run.
    EXPECT_EQ(program.text(program.child(13)), "") << "no task ran";
}

// edit8, at index 17, has no ES_MULTILINE, yet WM_SETTEXT must store the line breaks and the GBK
// text unchanged and give them back.
TEST(Window, TypedTextIsKeptWholeIncludingLineBreaks) {
    RunningProgram program;
    ASSERT_TRUE(program.window());
    const std::string text = "line one\r\nline two\r\n\xD6\xD0\xCE\xC4";  // 中文
    // setText converts the GBK bytes to UTF-16 and text() converts them back, so the round trip
    // also checks both conversions.
    program.setText(program.child(17), text);
    EXPECT_EQ(program.text(program.child(17)), text);
}

}  // namespace
}  // namespace dialtest
