// Shared pieces of the tracing tests: a log capture and a temporary
// directory.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "base/logsink/logsink.h"
#include "testing/logcapture.h"
#include "testing/testutil.h"

namespace zb::trace::testutil {

using ::zb::testutil::TempDir;

using ::zb::testutil::LogCapture;

}  // namespace zb::trace::testutil
