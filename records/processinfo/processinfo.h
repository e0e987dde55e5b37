// The process-information record: the identity and build of this process,
// which heads every trace file and agent stream.
//
//   auto [info, problems] = processinfo::New();
//   for (const auto& p : problems) log::Warning(p);
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "env/ipaddress/ipaddress.h"
#include "perftools/tracing/proto/process_info.pb.h"

namespace zb::processinfo {

using perftools::tracing::ProcessInfo;

// The record of the running process, and the texts of problems met while
// filling it (only a cluster task handle that does not parse; the record is
// then filled as far as it goes). Needs the framework to be initialised,
// for the global process id.
std::pair<ProcessInfo, std::vector<std::string>> New();

// The machine host name cut to its production base name, or unchanged when
// it is not a production host name.
std::string NormalizedMachineHostname();

// Everything New reads from the process and the machine.
struct Inputs {
  uint64_t process_id = 0;
  std::chrono::system_clock::time_point start_time;
  std::vector<std::string> args;
  std::string hostname;  // already normalised
  std::string user;
  uint32_t euid = 0;
  std::vector<ipaddress::IP> ips;
  std::string task_handle;  // HIVANE_TASK_HANDLE
  std::string hivane_cell;  // HIVANE_CELL
  std::string dorrel_cell;  // LOCKSERVICE_LOCALITY
  int64_t build_time = 0;   // Unix seconds
  std::string changelist;
  std::string label;
  std::string depot_path;
  std::string target;
  std::string builder;
};

// The inputs as this process sees them now.
Inputs CurrentInputs();
// The record for given inputs.
std::pair<ProcessInfo, std::vector<std::string>> Build(const Inputs& in);

// When the package started, which stands for the start of the process.
std::chrono::system_clock::time_point ProcessStartTime();

void Init();

}  // namespace zb::processinfo
