// The cluster task the process runs as: the task handle that the cluster
// manager puts in the environment, the task's and the job's naming-service
// paths, the task's named ports, and the task status file read by the node
// agent. Nothing is cached: every call reads the environment afresh.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace zb::hivaneletlib {

// A parsed task handle such as "12.myjob.alice.3456".
struct TaskInfo {
  int64_t Task = 0;  // the task index within its job
  std::string Job;   // may contain dots
  std::string User;
  int64_t UID = 0;

  bool operator==(const TaskInfo&) const = default;
};

// The handle grammar, as quoted in the "does not match" error.
inline constexpr std::string_view kTaskHandlePattern =
    R"(^(?:logs\.)?(\d+)\.(.+)\.([^.]+)\.(\d+)(\.[\da-f]+)?$)";

// Parses a task handle. Errors:
//   hivaneletlib: "<handle>" does not match /<pattern>/
//   hivaneletlib: bad task ID "<digits>": <conversion error>
//   hivaneletlib: bad UID "<digits>": <conversion error>
platform::Result<TaskInfo> ParseTaskHandle(std::string_view handle);

// "/hns/<locality>/hivane/<cell>/hns/<user>/<job>" in lower case, from
// LOCKSERVICE_LOCALITY, HIVANE_CELL and HIVANE_TASK_HANDLE; "" when the
// handle is missing or does not parse.
std::string JobHNS();
// JobHNS() followed by "/<task index>".
std::string TaskHNS();

// The task's named ports from HIVANE_TASK_HOSTPORTS ("name:port,..."); a new
// table on every call, empty when the variable is unset.
std::map<std::string, int64_t> TaskHostPorts();

// Writes `status` to $ZUNDERBY_STATUS_DIR/STATUS through STATUS.new and a
// rename. Does nothing when the variable is unset or empty; failures go to
// the plain standard-error logger.
void SetStatus(std::string_view status);

// Prepares the handle pattern and installs SetStatus as the task-status hook.
void Init();

}  // namespace zb::hivaneletlib
