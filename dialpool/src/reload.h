// SIGHUP: what a re-read fleet file changes.
#pragma once

#include <string>
#include <vector>

#include "fleet.h"

namespace dialpool {

struct ReloadPlan {
    std::vector<HostConfig> added;      // in file order
    std::vector<std::string> removed;   // in the old file's order
    std::vector<HostConfig> changed;    // address, port or proxy_port differ; new config
    std::vector<std::string> restartOnly;  // [pool] keys that differ but need a restart
    PoolConfig pool;  // the old settings with every live-applicable one from the new file
    // [check] applies at once, as read again (none: checks stop). A ca_file
    // may have new contents under the same name: load it again either way.
    std::optional<CheckConfig> check;
    bool checkChanged = false;  // added, removed or any setting differs
};

// `old` is what runs (with any --api override applied), `next` the file as
// read again (with the same override).
ReloadPlan planReload(const Fleet& old, const Fleet& next);

// The same settings (the lines they were read from aside).
bool sameCheck(const std::optional<CheckConfig>& a, const std::optional<CheckConfig>& b);

}  // namespace dialpool
