#include "base/detach/detach.h"

#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/exit.h"
#include "platform/init.h"
#include "platform/os.h"

namespace zb::detach {
namespace {

class IgnoreCtx final : public platform::Context {
 public:
  explicit IgnoreCtx(platform::ContextPtr parent) : Context(parent), parent_(std::move(parent)) {}
  std::string String() const override { return "detach.IgnoreCancel(" + parent_->String() + ")"; }

 private:
  platform::ContextPtr parent_;
};

struct Registry {
  std::mutex mu;
  std::unordered_map<const void*, PreserveFunc> funcs;
  bool detached = false;  // FromContext has run
  // Whether the process runs under a test runner; recorded at start-up, not
  // consulted by anything here yet.
  bool under_test = false;
};

// Created on first use and never destroyed: packages register from their
// Init, which may run before this package's own.
Registry& TheRegistry() {
  static Registry* const r = new Registry;
  return *r;
}

}  // namespace

platform::ContextPtr IgnoreCancel(platform::ContextPtr parent) {
  return std::make_shared<const IgnoreCtx>(std::move(parent));
}

void RegisterPreserveFunc(const void* key, PreserveFunc fn) {
  Registry& r = TheRegistry();
  std::lock_guard<std::mutex> lock(r.mu);
  if (r.detached) platform::Fatal("detach.RegisterPreserveFunc called after detach.FromContext");
  r.funcs[key] = std::move(fn);
}

std::pair<platform::ContextPtr, std::function<void()>> FromContext(
    const platform::ContextPtr& ctx) {
  Registry& r = TheRegistry();
  std::vector<std::pair<const void*, PreserveFunc>> funcs;
  {
    std::lock_guard<std::mutex> lock(r.mu);
    r.detached = true;
    funcs.assign(r.funcs.begin(), r.funcs.end());
  }
  platform::ContextPtr out = platform::Background();
  std::vector<std::function<void()>> cleanups;
  for (auto& [key, fn] : funcs) {
    const std::any* v = ctx->Value(key);
    if (v == nullptr) continue;
    auto [nv, cleanup] = fn(*v);
    if (nv.has_value()) out = platform::WithValue(std::move(out), key, std::move(nv));
    if (cleanup) cleanups.push_back(std::move(cleanup));
  }
  auto done = [cleanups = std::move(cleanups)] {
    // Undo in the reverse order of making.
    for (auto it = cleanups.rbegin(); it != cleanups.rend(); ++it) (*it)();
  };
  return {std::move(out), std::move(done)};
}

void Init() {
  ZB_INIT_ONCE({
    zb::platform::Init();
    Registry& r = TheRegistry();
    std::lock_guard<std::mutex> lock(r.mu);
    r.under_test = !platform::Getenv("TEST_SRCDIR").empty();
  });
}

}  // namespace zb::detach
