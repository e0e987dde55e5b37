/*
 * Puts a replaceable policy in front of the process's dials and file operations. Init installs two
 * checkpoints in the platform's slots, once; each call then loads the current policy and returns
 * its answer, or success when there is none. Policies live in atomic holders, so they can be
 * swapped while checks run.
 */
#include "base/securityhook/securityhook.h"

#include <atomic>
#include <memory>

#include "platform/checkpoint.h"
#include "platform/exit.h"
#include "platform/init.h"

namespace zb::securityhook {
namespace {

// The policy holders: replaced as a whole, read without a lock.
std::atomic<std::shared_ptr<const DialHook>>& DialPolicy() {
  // Never freed, so the holder outlives static destruction and late calls can still read it.
  static auto* p = new std::atomic<std::shared_ptr<const DialHook>>();
  return *p;
}
std::atomic<std::shared_ptr<const FileCheckHook>>& FilePolicy() {
  static auto* p = new std::atomic<std::shared_ptr<const FileCheckHook>>();
  return *p;
}

}  // namespace

Error CheckNetConnection(std::string_view network, std::string_view address) {
  // This reference keeps the policy alive for the whole call, even if another thread replaces it
  // meanwhile.
  std::shared_ptr<const DialHook> h = DialPolicy().load(std::memory_order_acquire);
  if (h && *h) return (*h)(network, address);
  return Error();
}

Error CheckFileOperation(int op, std::string_view path, int64_t n,
                         const std::vector<std::string>& args) {
  std::shared_ptr<const FileCheckHook> h = FilePolicy().load(std::memory_order_acquire);
  if (h && *h) return (*h)(op, path, n, args);
  return Error();
}

namespace internal {

void InstallDialCheckpoint() {
  if (platform::InstallDialCheck(CheckNetConnection)) {
    platform::Fatal("SetDialHook called more than once");
  }
}

void InstallFileCheckpoint() {
  Error e = platform::InstallFileCheck(
      [](platform::FileOp op, std::string_view path, const std::vector<std::string>& args) {
        // The platform's callback supplies no such number, so policies see n as 0 on this path.
        return CheckFileOperation(platform::FileOpCode(op), path, 0, args);
      });
  if (e) platform::Fatal("SetFileHook called more than once");
}

void InstallCheckpoints() {
  InstallDialCheckpoint();
  InstallFileCheckpoint();
}

void SetDialPolicy(DialHook hook) {
  // An empty function is stored as a null pointer. The release store pairs with the acquire load
  // in the checkpoint, so a reader sees a fully built policy.
  DialPolicy().store(hook ? std::make_shared<const DialHook>(std::move(hook)) : nullptr,
                     std::memory_order_release);
}

void SetFilePolicy(FileCheckHook hook) {
  FilePolicy().store(hook ? std::make_shared<const FileCheckHook>(std::move(hook)) : nullptr,
                     std::memory_order_release);
}

}  // namespace internal

void Init() {
  ZB_INIT_ONCE({
    platform::Init();
    DialPolicy();
    FilePolicy();
    internal::InstallCheckpoints();
  });
}

}  // namespace zb::securityhook
