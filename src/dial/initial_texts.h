// The texts the window's controls start with. A build may set the dial-up
// entry, user and password in place of the layout's own, so that a machine
// redials after a reboot without anyone typing them (-DDIALSERVER_ENTRY,
// -DDIALSERVER_USER, -DDIALSERVER_PASSWORD at configure time).
#pragma once

#include <string>

#include "base/window_layout.h"

namespace dial {

// As configured: UTF-8; an empty one leaves the layout's text.
struct EntryTexts {
    std::string entryName;
    std::string userName;
    std::string password;
};

// The control's first text, GBK like the layout's. A character GBK lacks
// becomes '?', as anywhere else in the window.
std::string initialText(const ControlSpec& control, const EntryTexts& build);

}  // namespace dial
