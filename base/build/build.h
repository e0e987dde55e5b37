// Build stamps: texts the build writes into the program, and what is derived
// from them (the build time, the source description, the build summary).
//
// The stamps come from CMake cache variables (ZB_BUILD_TIMESTAMP and
// friends, see CMakeLists.txt), empty by default so that builds are
// reproducible; empty stamps that have a fallback take it.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "platform/result.h"

namespace zb::build {

struct Stamps {
  std::string timestamp;            // decimal seconds since the Unix epoch
  std::string location;             // user@host:directory of the builder
  std::string target;               // the build system's label of the program
  std::string tool;                 // name and release of the build tool
  std::string id;                   // unique to the build
  std::string depot_path;           // where the sources came from
  std::string client_status;        // "1" clean, "0" with local changes
  std::string workspace;            // the cloud workspace client that was built
  std::string snapshot;             // that workspace's snapshot number
  std::string changelist;           // the source change that was built
  std::string baseline_changelist;  // its baseline change
  std::string label;                // free text, may be empty
  std::string toolchain_version;
};

// The stamps with the fallbacks applied.
const Stamps& GetStamps();

// The compiler's name as the summary shows it.
// The system and architecture the binary was built for, in the platform's
// words ("linux", "amd64"); the build summary and the log header share them.
inline constexpr char kOS[] = "linux";
#if defined(__x86_64__)
inline constexpr char kArch[] = "amd64";
#elif defined(__aarch64__)
inline constexpr char kArch[] = "arm64";
#elif defined(__i386__)
inline constexpr char kArch[] = "386";
#else
inline constexpr char kArch[] = "unknown";
#endif

std::string_view Compiler();

// The build time (the timestamp stamp, 0 when it is not a decimal number).
std::chrono::system_clock::time_point Time();
// The build time in the US/Pacific zone (the local zone when that cannot be
// loaded): "Jan  2 2006 15:04:05 -0700".
std::string TimePST();
// The change numbers, 0 when the stamps do not parse.
int64_t CL();
int64_t BaselineCL();
// "mint", "modified" or "unknown".
std::string ClientStatus();
// The workspace text and snapshot, or "no FENTRIX information available".
platform::Result<std::pair<std::string, std::string>> FENTRIX();
// One line describing the sources that were built.
std::string ClientInfo();
// The multi-line build summary, every line starting with `prefix`.
std::string Summary(std::string_view prefix);

void Init();

}  // namespace zb::build
