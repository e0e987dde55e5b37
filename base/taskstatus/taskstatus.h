// The task's status text hook. The host and task environment replaces the
// hook at start-up with its writer of the task status file; the default
// drops the text.
//
//   taskstatus::SetHook([](std::string_view s) { WriteStatusFile(s); });
//   taskstatus::Set("serving");
#pragma once

#include <functional>
#include <string_view>

namespace zb::taskstatus {

using Hook = std::function<void(std::string_view status)>;

// Replaces the hook; a null hook restores the default.
void SetHook(Hook hook);
// Hands `status` to the current hook.
void Set(std::string_view status);

void Init();

}  // namespace zb::taskstatus
