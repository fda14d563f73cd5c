/*
 * Picks a control's starting text. A nonempty build-configured entry, user or password is
 * re-encoded from UTF-8 to GBK through UTF-16; any other control keeps the layout's text.
 */
#include "dial/initial_texts.h"

#include "text/codepage.h"

namespace dial {

std::string initialText(const ControlSpec& control, const EntryTexts& build) {
    const std::string* configured = nullptr;
    if (control.field == Field::entryName) configured = &build.entryName;
    else if (control.field == Field::userName) configured = &build.userName;
    else if (control.field == Field::password) configured = &build.password;
    if (!configured || configured->empty()) return control.text;
    return fromUtf16(toUtf16(*configured, kCodePageUtf8), kCodePageGbk);
}

}  // namespace dial
