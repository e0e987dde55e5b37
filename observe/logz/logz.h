// Traces of long-lived objects (connections, clients): each belongs to a
// family, remembers where it was created and keeps its newest events, some
// of them errors. /logz counts them per family by the age of their last
// error and lists them.
//
//   logz::Trace* t = logz::New("conn", "backend:443");
//   t->Printf("dialled in %v", d);
//   t->Errorf("read: %v", err);
//   t->Finish();  // the owner is done; t must not be used afterwards
#pragma once

#include <string>
#include <string_view>

#include "base/log/log.h"
#include "platform/fmt.h"
#include "platform/http.h"

namespace zb::logz {

class Trace {
 public:
  // An error event: also logged at ERROR as "family(title): text".
  template <class... A>
  void Errorf(log::FormatSite f, const A&... args) {
    AddEvent(f.site, true, platform::Sprintf(f.format, args...));
  }
  // Gives up the owner's reference and removes the trace from its family.
  virtual void Finish() = 0;
  // An ordinary event: also logged at verbose level 1 of the calling code.
  template <class... A>
  void Printf(log::FormatSite f, const A&... args) {
    AddEvent(f.site, false, platform::Sprintf(f.format, args...));
  }

 protected:
  ~Trace() = default;
  virtual void AddEvent(const std::source_location& site, bool is_err, std::string text) = 0;
};

// Starts a trace of `family` titled `title`, held by the caller until
// Finish. The caller's stack is kept as the creation stack.
Trace* New(std::string_view family, std::string_view title);

// The page /logz.
void HandleLogz(platform::HttpResponseWriter& w, const platform::HttpRequest& r);

void Init();

}  // namespace zb::logz
