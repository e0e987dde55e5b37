/*
 * Keeps a process-wide table of named variables and serves it on /varz as HTML or plain text.
 * Publish enters a variable in both a map for lookup and a list that keeps publication order;
 * Handler holds the same lock in shared mode for a whole request, chooses one selection and writes
 * it through the formatter that "output" picks. Requests with "flag" leave the table aside and go
 * to HandleFlag, which reads framework flags or changes them under the access check and policy.
 * The table stores bare pointers and prints current values, so a variable must stay alive while it
 * is registered.
 */
#include "observe/varz/varz.h"

#include <re2/re2.h>

#include <map>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/flag/flag.h"
#include "base/log/log.h"
#include "observe/aclreg/aclreg.h"
#include "observe/help/help.h"
#include "observe/varz/varz_internal.h"
#include "platform/fmt.h"
#include "platform/http.h"
#include "platform/safehtml.h"

namespace zb::varz {

std::string Int::String() const { return std::to_string(Get()); }

// The copy starts from one atomic read and is then independent: later adds to either counter do
// not reach the other.
std::unique_ptr<Var> Int::clone() const {
  auto c = std::make_unique<Int>();
  c->Set(Get());
  return c;
}

namespace {

// Both containers hold the same entries and must change together under mu. The transparent
// comparator lets a string_view be looked up without building a string.
struct Registry {
  std::shared_mutex mu;
  std::map<std::string, Var*, std::less<>> vars;
  std::vector<KeyValue> list;  // in publication order
};

// The registry is never deleted, so it stays usable while other static objects are destroyed at
// exit. Initialization of the local static is thread-safe, and the first caller triggers it.
Registry& TheRegistry() {
  static Registry* r = new Registry();
  return *r;
}

// How the page writes: plain lines for scrapers, or HTML.
class varzFormatter {
 public:
  virtual ~varzFormatter() = default;
  virtual void entry(platform::HttpResponseWriter& w, std::string_view name, const Var& v) = 0;
  virtual void footer(platform::HttpResponseWriter& w) = 0;
  // Must come before the page's first write, because it sets the Content-Type.
  virtual void header(platform::HttpResponseWriter& w, std::string_view title) = 0;
  // Writes a text without a name: a single variable's value or a not-found notice.
  virtual void str(platform::HttpResponseWriter& w, std::string_view text) = 0;
};

// One line per variable, such as "b 5", with nothing escaped. The title is dropped, and the empty
// footer means an empty registry gives an empty body.
class textFormatter : public varzFormatter {
 public:
  void entry(platform::HttpResponseWriter& w, std::string_view name, const Var& v) override {
    w.Write(platform::Sprintf("%v %v\n", name, v.String()));
  }
  void footer(platform::HttpResponseWriter&) override {}
  void header(platform::HttpResponseWriter& w, std::string_view) override {
    w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  }
  void str(platform::HttpResponseWriter& w, std::string_view text) override {
    w.Write(std::string(text) + "\n");
  }
};

// Names, values, documentation and titles go through Text, which escapes them; Raw is kept for
// fixed markup. Text from a variable or a request must never be passed to Raw.
class htmlFormatter : public varzFormatter {
 public:
  explicit htmlFormatter(bool include_doc) : includeDoc(include_doc) {}

  void entry(platform::HttpResponseWriter& w, std::string_view name, const Var& v) override {
    platform::HtmlWriter h;
    // docer is not a base of Var, so the cast looks for it on the actual object and gives null for
    // a variable without documentation.
    const auto* d = includeDoc ? dynamic_cast<const internal::docer*>(&v) : nullptr;
    const std::string doc = d != nullptr ? d->Doc() : std::string();
    // An empty documentation text falls back to the plain form, which avoids an empty hover box.
    if (!doc.empty()) {
      h.Raw("<span><b>")
          .Text(name)
          .Raw("</b><div>")
          .Text(doc)
          .Raw("</div></span>&nbsp;")
          .Text(v.String())
          .Raw("<br>\n");
    } else {
      h.Raw("<b>").Text(name).Raw("</b> ").Text(v.String()).Raw("<br>\n");
    }
    w.Write(h.str());
  }
  void footer(platform::HttpResponseWriter& w) override {
    w.Write(platform::HtmlWriter().Raw("</tt>\n</body></html>\n").str());
  }
  void header(platform::HttpResponseWriter& w, std::string_view title) override {
    w.Header().Set("Content-Type", "text/html; charset=utf-8");
    platform::HtmlWriter h;
    // The title can contain names taken from the request, so it is escaped.
    h.Raw("<html><head><title>").Text(title).Raw("</title>\n");
    // The documentation of a variable is a box that shows while the pointer
    // rests on its name.
    h.Raw(
        "<link rel=\"shortcut icon\" href=\"/favicon.ico\">\n"
        "<style>\n"
        "span { position: relative; cursor: pointer; }\n"
        "span b { text-decoration: none; color: #CC3300; }\n"
        "span div { display: none; z-index: 999; position: absolute; top: 2em; left: 80px; "
        "border: 1px solid #3333CC; padding: 1px; background: #CCCCFF; font-size: smaller; "
        "width: 400px; }\n"
        "span:hover div { display: block; }\n"
        "body { padding-bottom: 100px; }\n"
        "</style>\n"
        "</head>\n<body>\n<tt>\n");
    w.Write(h.str());
  }
  void str(platform::HttpResponseWriter& w, std::string_view text) override {
    w.Write(platform::HtmlWriter().Text(text).Raw("\n").str());
  }

 private:
  bool includeDoc;
};

// A request with "value" is a change, one with just a name is a read, and an empty name lists all
// flags. For a change, flag::Set runs last, so a refusal by either check leaves the flag as it
// was.
void HandleFlag(platform::HttpResponseWriter& w, const platform::HttpRequest& r,
                const std::string& name) {
  // Tests that the key is present, not that it has text, so "value=" asks to set the empty text.
  if (r.HasFormKey("value")) {
    const std::string value = r.FormValue("value");
    // A true result is an error, meaning access is denied; the same convention holds for flag::Set
    // below.
    if (aclreg::LabelACL().CheckAccessHTTP(r, "admin")) {
      w.Write("Setting flag value is disallowed due to LabelACL.\n");
    } else if (!CanChangeFlag(name, kVarz)) {
      w.Write("Setting flag value is disallowed.\n");
    } else if (flag::Set(name, value)) {
      // Reached for every error from Set: a text the flag cannot parse gets this reply just as an
      // unknown name does.
      w.Write("(Command-line flag does not exist.)\n");
    } else {
      w.Write(platform::Sprintf("%s set to %s", name, value));
    }
    return;
  }
  if (!name.empty()) {
    // Must precede the lookup, or the command's own options might not be found yet.
    internal::ImportCommandLineOnce();
    if (flag::Flag* f = flag::Lookup(name)) {
      w.Write(f->value->String() + "\n");
    } else {
      w.Write(platform::Sprintf("Flag %s not found\n", name));
    }
    return;
  }
  std::string out;
  flag::VisitAll(
      [&](flag::Flag& f) { out += platform::Sprintf("--%s=%v\n", f.name, f.value->String()); });
  w.Write(out);
}

}  // namespace

// One exclusive lock covers the check and both insertions, so two threads cannot both find the
// same name free.
void Publish(std::string_view name, Var* v) {
  Registry& reg = TheRegistry();
  std::unique_lock l(reg.mu);
  if (reg.vars.count(name) != 0) {
    log::Fatalf("Reuse of varz name:%s", name);
  }
  reg.vars.emplace(std::string(name), v);
  reg.list.push_back(KeyValue{std::string(name), v});
}

void Handler(platform::HttpResponseWriter& w, const platform::HttpRequest& r) {
  const std::string output = r.FormValue("output");
  textFormatter text;
  // Only the exact text "text" selects plain lines. Anything else, such as "HTML" or no output at
  // all, gives HTML, and only "htmldoc" adds documentation.
  htmlFormatter html(output == "htmldoc");
  varzFormatter& f = output == "text" ? static_cast<varzFormatter&>(text) : html;
  // Covers replies written without a formatter header, such as errors and flag requests; an HTML
  // header replaces it later.
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");

  Registry& reg = TheRegistry();
  // Held until return, so pages can run side by side while Publish waits. A variable's String must
  // therefore not call Publish.
  std::shared_lock l(reg.mu);
  const std::string var = r.FormValue("var");
  const std::string varregexp = r.FormValue("varregexp");
  // "flag=" with no name is a valid request for the listing, so presence counts here, while an
  // empty var or varregexp counts as absent. For example, "var=a&flag=" adds up to 2 and is
  // refused.
  const bool has_flag = r.HasFormKey("flag");
  if (int(!var.empty()) + int(!varregexp.empty()) + int(has_flag) > 1) {
    w.Write("Can specify only one of 'var=' or 'varregexp=' or 'flag=' parameters\n");
    return;
  }
  if (has_flag) {
    HandleFlag(w, r, r.FormValue("flag"));
    return;
  }
  if (r.HasFormKey("value")) {
    w.Write("Cannot set variables\n");
    return;
  }
  if (!var.empty()) {
    f.header(w, "Variables: " + var);
    // A single name prints the bare value; a colon anywhere switches to entries with names, so
    // "a:" prints "a 0" where "a" prints "0".
    if (var.find(':') == std::string::npos) {
      auto it = reg.vars.find(var);
      if (it != reg.vars.end()) {
        f.str(w, it->second->String());
      } else {
        w.Write("(Variable not found)\n");
      }
    } else {
      size_t start = 0;
      // With "a::b", start goes 0, 2, 3 and then 5, giving "a", an empty piece and "b"; 5 exceeds
      // the size of 4 and ends the loop.
      while (start <= var.size()) {
        size_t colon = var.find(':', start);
        if (colon == std::string::npos) colon = var.size();
        const std::string piece = var.substr(start, colon - start);
        // Must advance before the empty piece is skipped, or the loop would never end.
        start = colon + 1;
        if (piece.empty()) continue;
        auto it = reg.vars.find(piece);
        if (it != reg.vars.end()) {
          f.entry(w, piece, *it->second);
        } else {
          f.str(w, platform::Sprintf("%s (Variable not found)", piece));
        }
      }
    }
    f.footer(w);
    return;
  }
  if (!varregexp.empty()) {
    RE2::Options opts;
    // The pattern comes from the request and its error goes into the reply, so it need not fill
    // the log as well.
    opts.set_log_errors(false);
    RE2 re(varregexp, opts);
    if (!re.ok()) {
      w.Write(platform::Sprintf("Regexp %#q failed to compile: %v\n", varregexp, re.error()));
      return;
    }
    f.header(w, "Matching Variables");
    for (const KeyValue& kv : reg.list) {
      // The match may start anywhere in the name; a pattern needs "^" to bind it to the beginning.
      if (RE2::PartialMatch(kv.Key, re)) f.entry(w, kv.Key, *kv.Value);
    }
    f.footer(w);
    return;
  }
  f.header(w, "All Variables");
  for (const KeyValue& kv : reg.list) f.entry(w, kv.Key, *kv.Value);
  f.footer(w);
}

namespace internal {

// Clears both containers so that names can be published again. The variables themselves are not
// deleted.
void ResetRegistryForTest() {
  Registry& reg = TheRegistry();
  std::unique_lock l(reg.mu);
  reg.vars.clear();
  reg.list.clear();
}

// Creates the registry before the page is reachable. Variables may still be published afterwards,
// since each request reads the current list.
void InitVarz() {
  TheRegistry();
  platform::HandleFunc("/varz", Handler);
  help::Add("/varz", "prints exported variables in HTML format.");
  help::Add("/varz?output=text", "prints exported variables in hivanemon-readable format.");
  help::Add("/varz?output=html", "prints exported variables in HTML format.");
  help::Add("/varz?output=htmldoc", "prints exported variables in HTML format with docstrings.");
  help::Add("/varz?var=uptime-in-ms", "prints the value of the \"uptime-in-ms\" variable.");
  help::Add("/varz?varregexp=rpc-.*", "prints the value of all variables that match \"rpc-.*\".");
  help::Add("/varz?flag=logtostderr", "prints the value of the \"logtostderr\" flag.");
  help::Add("/varz?flag=foo&value=bar", "sets the value of the \"foo\" flag to \"bar\".");
}

}  // namespace internal
}  // namespace zb::varz
