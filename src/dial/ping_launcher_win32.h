// The ping button: a visible console program of its own, not waited for.
#pragma once

#include <string_view>

#include "base/window_fields.h"

namespace dial {

// Starts the command line (GBK) as a normally shown process and waits at
// most 1000 ms for it to settle. Returns whether it started.
bool startVisibleProcess(std::string_view commandLine);

// Pings the host shown in `hostInUse`; nothing is reported either way.
void pingHostInUse(WindowFields& fields);

}  // namespace dial
