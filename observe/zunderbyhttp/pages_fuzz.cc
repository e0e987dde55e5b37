// Arbitrary queries and form bodies through /requestz and /httpz, over a
// store with a few traces. Input: one byte choosing the page and the method,
// then the query, a line end, and the body. No page may crash, and no form
// value carrying markup of its own may come back unescaped.
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "observe/requestz/requestz.h"
#include "platform/http.h"

namespace {

void Seed() {
  using zb::requestz::New;
  zb::requestz::Trace* done = New("Recv.F", "Done<>");
  done->SetOrvelInfo(0x10, 0x1f);
  done->Printf("event <%d>", 1);
  done->SetError();
  done->Finish();
  zb::requestz::Trace* live = New("Recv.F", "Live");
  live->Printf("still running");  // kept open for the life of the process
}

// What the page shows without a query or a body, rendered once: the
// markup that is the page's own.
const std::string& Baseline(bool post, const std::string& path) {
  static auto* pages = new std::map<std::pair<bool, std::string>, std::string>;
  auto [it, added] = pages->try_emplace({post, path});
  if (added) {
    zb::platform::HttpRequest r = zb::platform::NewHttpRequest(post ? "POST" : "GET", path, "");
    if (post) r.headers.Set("Content-Type", "application/x-www-form-urlencoded");
    zb::platform::RecordingResponseWriter w;
    zb::platform::DefaultServeMux().ServeHTTP(w, r);
    it->second = w.body();
  }
  return it->second;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zb;
  static const bool seeded = (Seed(), true);
  (void)seeded;
  if (size == 0) return 0;
  const uint8_t choice = data[0];
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  const size_t nl = rest.find('\n');
  const std::string query(rest.substr(0, nl));
  const std::string body(nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1));

  const bool post = choice & 1;
  const std::string path = (choice & 2) ? "/httpz" : "/requestz";
  platform::HttpRequest r =
      platform::NewHttpRequest(post ? "POST" : "GET", path, post ? body : std::string());
  r.raw_query = query;
  if (post) r.headers.Set("Content-Type", "application/x-www-form-urlencoded");
  platform::RecordingResponseWriter w;
  platform::DefaultServeMux().ServeHTTP(w, r);

  // Only markup the input brought counts: a value that the page writes
  // itself whatever it is asked (a "<i>", a "<style") proves nothing.
  const std::string& own = Baseline(post, path);
  for (const auto& [key, values] : r.Form()) {
    for (const std::string& v : values) {
      if (v.find_first_of("<>\"'&") == std::string::npos) continue;
      if (own.find(v) != std::string::npos) continue;
      if (w.body().find(v) != std::string::npos) std::abort();
    }
  }
  return 0;
}
