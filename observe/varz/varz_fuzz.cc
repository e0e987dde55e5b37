// Arbitrary query strings through /varz (regular expressions included) and
// through /flagz over a private flag set whose switch is on: every request
// must be answered with status 200 and no crash.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/flag/flag.h"
#include "observe/varz/varz.h"
#include "observe/varz/varz_internal.h"
#include "platform/http.h"

namespace {

struct Fixture {
  Fixture() : set(zb::flag::NewFlagSet("fuzz", zb::flag::ErrorHandling::ContinueOnError)) {
    using namespace zb;
    static varz::Int a, b;
    b.Set(-3);
    varz::Publish("rpc-a", &a);
    varz::Publish("b:c", &b);
    view = varz::internal::FlagSetView(set.get());
    view->Var(std::make_unique<flag::IntValue>(int64_t{1}), "n", "a number");
    view->Var(std::make_unique<flag::BoolValue>(false), "x", "a switch");
    varz::internal::stringSetFlag(*view, "names", "a,b", "a set");
    if (flag::Set("flagz_can_set_cmdline_flags", "true")) std::abort();
  }
  std::unique_ptr<zb::flag::FlagSet> set;
  std::unique_ptr<zb::varz::internal::fset> view;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Fixture* f = new Fixture();
  if (size == 0) return 0;
  const std::string query(reinterpret_cast<const char*>(data) + 1, size - 1);
  zb::platform::RecordingResponseWriter w;
  const zb::platform::HttpRequest r = zb::platform::NewHttpRequest("GET", "/x?" + query);
  if (data[0] & 1) {
    zb::varz::internal::flagzHandler(*f->view, w, r);
  } else {
    zb::varz::Handler(w, r);
  }
  if (w.status_code() != 200) std::abort();
  return 0;
}
