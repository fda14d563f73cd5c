// The dashboard: one HTML page with its own script and styles, built into
// the binary so that it looks the same offline.
#pragma once

#include <string_view>

namespace dialpool {

std::string_view dashboardPage();

}  // namespace dialpool
