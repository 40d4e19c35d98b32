// Restores the log thresholds when a test is done with them (the program's
// two logs' and the library's of every stream): ScopedLogLevels.
#pragma once

#include "platform/log.h"
#include "support/test_support.h"

namespace vb::test {

using LogLevelGuard = ScopedLogLevels;

}  // namespace vb::test
