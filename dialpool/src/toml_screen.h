// The fleet file is screened before the TOML library sees it. toml++ 3.3
// reads some text it should refuse past the end of its Unicode tables: a
// non-ASCII character where it looks for whitespace, that is outside a
// string or a comment, inside a value it reads up to a terminator (a number
// or a date, quotes and all), or after a backslash in a """ string. That is
// undefined behaviour in every build, and a SIGHUP reads the file inside the
// running controller. TOML allows none of it anyway, so such text is refused
// here, with its line; so are a table header with no name ("[" then a line
// break) and a '}' where an array element goes, which fail the library's
// own checks (fleet.cpp keeps any other failed check from aborting).
#pragma once

#include <optional>
#include <string_view>

#include "fleet.h"

namespace dialpool {

// The first place in `text` the library must not be given, or nullopt.
// Refuses no valid TOML but one case: non-ASCII text on the line after a
// line-ending backslash in a """ string.
std::optional<FleetError> screenToml(std::string_view text);

}  // namespace dialpool
