// The security checkpoints: the dial check and the file-operation check that
// every outgoing connection and every file operation of the process pass
// (platform/checkpoint.h). Each forwards to a policy when one is installed
// and allows the operation otherwise. Nothing in this system installs a
// policy; the checkpoints are still installed at start-up.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace zb::securityhook {

using platform::Error;

// A dial policy: (network kind, address).
using DialHook = std::function<Error(std::string_view network, std::string_view address)>;
// A file policy: (operation code, path, a value whose meaning the policy and
// the platform layer agree on, argument texts). Codes: 1 open for reading,
// 2 open for writing and links, 3 open for reading and writing, 4 removal,
// 8 process start.
using FileCheckHook = std::function<Error(int op, std::string_view path, int64_t n,
                                          const std::vector<std::string>& args)>;

// The checkpoints: the installed policy's answer, or success without one.
Error CheckNetConnection(std::string_view network, std::string_view address);
Error CheckFileOperation(int op, std::string_view path, int64_t n,
                         const std::vector<std::string>& args);

namespace internal {
// Puts the checkpoints into the platform's slots; a slot already filled ends
// the process ("SetDialHook called more than once", "SetFileHook called more
// than once"). Init does this once.
void InstallCheckpoints();
void InstallDialCheckpoint();
void InstallFileCheckpoint();
// Replace the policies (null: none). Installing and removing policies is no
// operation of this system; tests use these.
void SetDialPolicy(DialHook hook);
void SetFilePolicy(FileCheckHook hook);
}  // namespace internal

void Init();

}  // namespace zb::securityhook
