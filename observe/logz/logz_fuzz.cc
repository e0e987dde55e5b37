// Arbitrary query strings through /logz over a registry with traces in two
// families, one with an error: every request answers 200 without a crash.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "observe/logz/logz.h"
#include "observe/logz/logz_internal.h"
#include "platform/http.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool once = [] {
    zb::logz::Trace* a = zb::logz::New("conn", "a");
    a->Printf("up");
    a->Errorf("down");
    zb::logz::New("client", "b")->Printf("%s", "fine");
    return true;
  }();
  (void)once;
  const std::string query(reinterpret_cast<const char*>(data), size);
  zb::platform::RecordingResponseWriter w;
  zb::logz::HandleLogz(w, zb::platform::NewHttpRequest("GET", "/logz?" + query));
  if (w.status_code() != 200) std::abort();
  return 0;
}
