// A scratch file for fuzz targets whose input must come from a file.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <mutex>
#include <string>

#include "testing/end_program.h"

namespace zb::testutil {

// One file per process, made on first use and removed when the process ends,
// so corpus replays leave nothing behind in the temporary directory.
inline const std::string& FuzzScratchFile() {
  static const std::string* path = [] {
    char tmpl[] = "/tmp/zbfuzz_XXXXXX";
    int fd = mkstemp(tmpl);
    if (fd >= 0) close(fd);
    AtProgramEnd([] { unlink(FuzzScratchFile().c_str()); });
    return new std::string(tmpl);
  }();
  return *path;
}

}  // namespace zb::testutil
