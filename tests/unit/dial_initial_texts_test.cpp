/*
 * Checks initialText against the layout table kControls. For the entry-name, user-name and
 * password controls, a non-empty text in the build's EntryTexts replaces the layout's text. That
 * text is converted from UTF-8 to GBK, and a character with no GBK form becomes '?'. An empty
 * build text, and every other control, keeps the layout's own text.
 */
#include "dial/initial_texts.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

using dial::EntryTexts;
using dial::Field;
using dial::initialText;
using dial::kControls;

namespace {

// Linear search of the table. A field the table lacks ends the test with std::logic_error instead
// of reading past the table.
const dial::ControlSpec& controlOf(Field field) {
    for (const auto& control : kControls)
        if (control.field == field) return control;
    throw std::logic_error("no control");
}

TEST(InitialTexts, TheBuildsEntryUserAndPasswordReplaceTheLayouts) {
    const struct {
        const char* name;
        EntryTexts build;
        // The expected texts are GBK bytes, so a UTF-8 build text has to come out converted and
        // any other text byte for byte.
        std::string entry, user, password;  // GBK
    } cases[] = {
        {"none given: the layout's texts", {}, "VadaDOZO", "VADA2024", "147258"},
        {"all given", {"adsl", "user01", "pw"}, "adsl", "user01", "pw"},
        {"only the password", {"", "", "s3cret"}, "VadaDOZO", "VADA2024", "s3cret"},
        // 宽带连接 = BF ED B4 F8 C1 AC BD D3 in GBK
        {"a Chinese entry name, from UTF-8 to GBK", {"宽带连接", "", ""}, "\xBF\xED\xB4\xF8\xC1\xAC\xBD\xD3",
         "VADA2024", "147258"},
        {"quotes, backslashes, ';' and '%' as they are", {"", "a\"b\\c", "p;w%20 d"}, "VadaDOZO", "a\"b\\c",
         "p;w%20 d"},
        {"a character GBK lacks", {"", "", "x\xD8\xA8y"}, "VadaDOZO", "VADA2024", "x?y"},
    };
    // Each case checks all three fields, so a replacement in one field must leave the other two at
    // the layout's texts.
    for (const auto& c : cases) {
        EXPECT_EQ(initialText(controlOf(Field::entryName), c.build), c.entry) << c.name;
        EXPECT_EQ(initialText(controlOf(Field::userName), c.build), c.user) << c.name;
        EXPECT_EQ(initialText(controlOf(Field::password), c.build), c.password) << c.name;
    }
}

TEST(InitialTexts, EveryOtherControlKeepsTheLayoutsText) {
    // A full build, so any of its texts leaking into another control would show below.
    const EntryTexts build{"adsl", "user01", "pw"};
    for (const auto& control : kControls) {
        // Skips the three replaceable fields, which the test above covers.
        if (control.field == Field::entryName || control.field == Field::userName ||
            control.field == Field::password)
            continue;
        EXPECT_EQ(initialText(control, build), control.text) << control.name;
    }
}

}  // namespace
