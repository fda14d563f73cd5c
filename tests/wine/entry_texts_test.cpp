// A build configured with a dial-up entry, user and password shows them in
// the window from the start (dialserver_entry_test.exe, built with
// -DDIALSERVER_ENTRY=宽带连接 -DDIALSERVER_USER='user;01 "x"'
// -DDIALSERVER_PASSWORD='p\w#d%20' in cmake/windows_targets.cmake).
#include <gtest/gtest.h>

#include "wine/program_driver.h"

namespace dialtest {
namespace {

TEST(EntryTexts, TheBuildsEntryUserAndPasswordAreInTheWindow) {
    RunningProgram program("dialserver_entry_test.exe");
    ASSERT_TRUE(program.window());
    const struct {
        const char* field;
        int childIndex;
        std::string gbk;
    } cases[] = {
        {"entry name", 1, "\xBF\xED\xB4\xF8\xC1\xAC\xBD\xD3"},  // 宽带连接
        {"user", 3, "user;01 \"x\""},
        {"password", 6, "p\\w#d%20"},
        {"client address: untouched", 9, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(program.text(program.child(c.childIndex)), c.gbk) << c.field;
}

}  // namespace
}  // namespace dialtest
