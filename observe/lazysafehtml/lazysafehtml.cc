/*
 * Builds HTML template sets once and hands out read-only references to them. InternalTemplate
 * parses on first use and falls back to an error page, or parses at once and ends the process on
 * failure when TEST_SRCDIR is present. StartupTemplate is prepared explicitly and must be so
 * before it is read.
 */
#include "observe/lazysafehtml/lazysafehtml.h"

#include <memory>
#include <mutex>
#include <optional>

#include "base/log/log.h"
#include "observe/lazysafehtml/lazysafehtml_internal.h"
#include "platform/init.h"
#include "platform/os.h"

namespace zb::lazysafehtml {
namespace internal {

platform::HtmlTemplate errorTemplate(const platform::Error& parse_error) {
  platform::HtmlTemplate t;
  const std::string text = parse_error ? parse_error.message() : std::string("<nil>");
  // Captures the text by value, since the template outlives the error it was made from.
  auto render = [text](platform::HtmlWriter& w, const std::any&) -> platform::Error {
    w.Raw("Template parse error: ").Text(text);
    return platform::Error();
  };
  t.DefineAny("error", render);
  t.DefineFallback(render);
  // With the fallback page broken too there is nothing left to show, so the process ends.
  if (platform::Error err = t.Prepare()) {
    log::Fatalf("Error constructing error template (\"%v\") following primary parse error: %v", err,
                parse_error);
  }
  return t;
}

}  // namespace internal

namespace {

struct Lazy {
  explicit Lazy(ParseFunc p) : parse(std::move(p)) {}
  std::once_flag once;
  std::optional<platform::HtmlTemplate> tmpl;
  ParseFunc parse;

  void Load() {
    platform::Result<platform::HtmlTemplate> r = parse();
    if (r.ok()) {
      tmpl.emplace(std::move(r).value());
    } else {
      tmpl.emplace(internal::errorTemplate(r.error()));
    }
  }
};

}  // namespace

Getter InternalTemplate(ParseFunc parse) {
  // Shared, because a Getter can be copied and all its copies must use the same once flag and the
  // same parsed set.
  auto lazy = std::make_shared<Lazy>(std::move(parse));
  if (platform::LookupEnv("TEST_SRCDIR").has_value()) {
    // Uses the same flag as the getter, so a later call finds the work done and does not parse
    // again.
    std::call_once(lazy->once, [&] {
      platform::Result<platform::HtmlTemplate> r = lazy->parse();
      if (!r.ok()) log::Fatalf("%v", r.error());
      lazy->tmpl.emplace(std::move(r).value());
    });
  }
  return [lazy]() -> const platform::HtmlTemplate& {
    std::call_once(lazy->once, [&] { lazy->Load(); });
    return *lazy->tmpl;
  };
}

void StartupTemplate::Prepare(const std::function<void(platform::HtmlTemplate&)>& define) {
  auto* t = new platform::HtmlTemplate();
  define(*t);
  if (platform::Error err = t->Prepare()) {
    if (*what_ == 0) log::Fatalf("%v", err);
    log::Fatalf("%s: %v", what_, err);
  }
  // Set only after a successful Prepare, so readers never see a half-built set.
  set_ = t;
}

const platform::HtmlTemplate& StartupTemplate::operator*() const {
  if (set_ == nullptr)
    log::Fatalf("%s used before start-up", *what_ == 0 ? "page templates" : what_);
  return *set_;
}

void Init() {
  ZB_INIT_ONCE({ zb::log::Init(); });
}

}  // namespace zb::lazysafehtml
