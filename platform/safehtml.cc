#include "platform/safehtml.h"

#include <cctype>

#include "platform/http.h"
#include "platform/url.h"

namespace zb::platform {
namespace {

// Templates calling templates: deep enough for any page, shallow enough to
// stop a template that calls itself.
constexpr int kMaxCallDepth = 64;

bool IsHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// Bytes that may stand in a URL as they are (RFC 3986 unreserved, reserved
// and '%' for escapes).
bool URLByteOK(unsigned char c) {
  if (std::isalnum(c)) return true;
  switch (c) {
    case '-': case '.': case '_': case '~': case ':': case '/': case '?': case '#':
    case '[': case ']': case '@': case '!': case '$': case '&': case '\'': case '(':
    case ')': case '*': case '+': case ',': case ';': case '=':
      return true;
    default:
      return false;
  }
}

bool SafeScheme(std::string_view url) {
  // The scheme ends at the first ':' that comes before any '/', '?' or '#';
  // without one the URL is relative and safe.
  for (size_t i = 0; i < url.size(); ++i) {
    const char c = url[i];
    if (c == '/' || c == '?' || c == '#') return true;
    if (c == ':') {
      std::string scheme;
      for (char s : url.substr(0, i)) scheme += static_cast<char>(std::tolower(static_cast<unsigned char>(s)));
      return scheme == "http" || scheme == "https" || scheme == "mailto";
    }
  }
  return true;
}

}  // namespace

std::string HtmlEscapeText(std::string_view s) { return HtmlEscape(s); }

std::string HtmlEscapeURL(std::string_view url) {
  if (!SafeScheme(url)) return "#unsafe-url";
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  out.reserve(url.size());
  for (size_t i = 0; i < url.size(); ++i) {
    const auto c = static_cast<unsigned char>(url[i]);
    if (c == '%' && i + 2 < url.size() && IsHex(url[i + 1]) && IsHex(url[i + 2])) {
      out += '%';
      continue;
    }
    if (c != '%' && URLByteOK(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return HtmlEscape(out);
}

HtmlWriter& HtmlWriter::Raw(HtmlLiteral markup) {
  if (!err_) out_ += markup.view();
  return *this;
}

HtmlWriter& HtmlWriter::Text(std::string_view v) {
  if (!err_) out_ += HtmlEscapeText(v);
  return *this;
}

HtmlWriter& HtmlWriter::Attr(std::string_view v) {
  if (!err_) out_ += HtmlEscapeText(v);
  return *this;
}

HtmlWriter& HtmlWriter::Url(std::string_view v) {
  if (!err_) out_ += HtmlEscapeURL(v);
  return *this;
}

HtmlWriter& HtmlWriter::UrlQueryValue(std::string_view v) {
  if (!err_) out_ += HtmlEscape(QueryEscape(v));
  return *this;
}

HtmlWriter& HtmlWriter::Call(std::string_view name, const std::any& data) {
  if (err_) return *this;
  const HtmlTemplate::Entry* e = set_ ? set_->Find(name) : nullptr;
  if (e == nullptr) {
    Fail(NewError(Sprintf("template: no template %q", name)));
    return *this;
  }
  if (depth_ >= kMaxCallDepth) {
    Fail(NewError(Sprintf("template %s: calls nested too deep", name)));
    return *this;
  }
  ++depth_;
  Error err = e->fn(*this, data);
  --depth_;
  if (err) Fail(std::move(err));
  return *this;
}

void HtmlTemplate::DefineAny(std::string name, Func fn, std::vector<std::string> calls) {
  if (prepared_) {
    problems_.push_back(Sprintf("template %q defined after Prepare", name));
    return;
  }
  if (name.empty()) {
    problems_.push_back("template with an empty name");
    return;
  }
  if (!fn) {
    problems_.push_back(Sprintf("template %q has no function", name));
    return;
  }
  if (entries_.count(name) != 0) {
    problems_.push_back(Sprintf("template %q defined twice", name));
    return;
  }
  entries_.emplace(std::move(name), Entry{std::move(fn), std::move(calls)});
}

Error HtmlTemplate::Prepare() {
  for (const auto& [name, e] : entries_) {
    for (const std::string& c : e.calls) {
      if (entries_.count(c) == 0) problems_.push_back(Sprintf("template %q calls undefined %q", name, c));
    }
  }
  if (!problems_.empty()) {
    std::string text = "template: " + problems_[0];
    for (size_t i = 1; i < problems_.size(); ++i) text += "; " + problems_[i];
    return NewError(std::move(text));
  }
  prepared_ = true;
  return Error();
}

const HtmlTemplate::Entry* HtmlTemplate::Find(std::string_view name) const {
  auto it = entries_.find(name);
  return it == entries_.end() ? nullptr : &it->second;
}

Error HtmlTemplate::Execute(std::string* out, std::string_view name, const std::any& data) const {
  out->clear();
  if (!prepared_) return NewError(Sprintf("template %s: not prepared", name));
  HtmlWriter w(this);
  w.Call(name, data);
  *out = w.str();
  return w.error();
}

Error HtmlTemplate::Render(HttpResponseWriter& w, std::string_view name, const std::any& data) const {
  std::string body;
  Error err = Execute(&body, name, data);
  if (!w.Header().Has("Content-Type")) w.Header().Set("Content-Type", "text/html; charset=utf-8");
  if (!body.empty()) {
    Error werr = w.Write(body);
    if (!err) err = werr;
  }
  return err;
}

void DefineErrorTemplate(HtmlTemplate& set, std::string name) {
  set.DefineAny(std::move(name), [](HtmlWriter& w, const std::any& data) -> Error {
    w.Raw("<html>");
    if (const Error* e = std::any_cast<Error>(&data)) {
      w.Text(e->message());
    } else if (const std::string* s = std::any_cast<std::string>(&data)) {
      w.Text(*s);
    } else {
      return NewError("template error: wrong type of data");
    }
    w.Raw("</html>");
    return Error();
  });
}

}  // namespace zb::platform
