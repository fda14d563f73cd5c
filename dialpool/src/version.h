// The version of this build: the project's version and the git commit it
// was built from ("unknown" outside a git checkout). Written at build time
// into a source of its own, so that a new commit recompiles only that file.
#pragma once

namespace dialpool {

const char* versionText();  // "1.0.0 (git abc1234)"

}  // namespace dialpool
