#include "base/taskstatus/taskstatus.h"

#include <memory>
#include <mutex>

#include "platform/init.h"

namespace zb::taskstatus {
namespace {

struct State {
  std::mutex mu;
  std::shared_ptr<const Hook> hook;
};

State& GetState() {
  static State* s = new State();  // never destroyed
  return *s;
}

}  // namespace

void SetHook(Hook hook) {
  auto next = hook ? std::make_shared<const Hook>(std::move(hook)) : nullptr;
  State& s = GetState();
  std::lock_guard<std::mutex> l(s.mu);
  s.hook = std::move(next);
}

void Set(std::string_view status) {
  std::shared_ptr<const Hook> h;
  {
    State& s = GetState();
    std::lock_guard<std::mutex> l(s.mu);
    h = s.hook;
  }
  // Called outside the lock: a hook may take its time writing a file.
  if (h) (*h)(status);
}

void Init() {
  ZB_INIT_ONCE({
    platform::Init();
    GetState();
  });
}

}  // namespace zb::taskstatus
