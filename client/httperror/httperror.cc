#include "client/httperror/httperror.h"

#include <absl/strings/ascii.h>

#include <re2/re2.h>

#include <cmath>

#include "platform/fmt.h"
#include "platform/init.h"

namespace zb::httperror {
namespace {

bool Encodable(const nlohmann::json& v) {
  if (v.is_number_float()) return std::isfinite(v.get<double>());
  if (v.is_structured()) {
    for (const auto& e : v) {
      if (!Encodable(e)) return false;
    }
  }
  return true;
}

// The URI-template helper's character classes, compiled at start-up; no
// operation of this system expands templates.
struct TemplatePatterns {
  re2::RE2 unreserved{R"([^A-Za-z0-9\-._~])"};
  re2::RE2 reserved{R"([^A-Za-z0-9\-._~:/?#[\]@!$&'()*+,;=])"};
  re2::RE2 valid_name{R"(^([A-Za-z0-9_\.]|%[0-9A-Fa-f][0-9A-Fa-f])+$)"};
};

// Made at start-up and never destroyed.
const TemplatePatterns& Patterns() {
  static const TemplatePatterns* p = new TemplatePatterns();
  return *p;
}

}  // namespace

std::string EncodeDetails(const std::vector<nlohmann::json>& details) {
  nlohmann::json arr = nlohmann::json::array();
  for (const auto& d : details) {
    if (!Encodable(d)) return "";
    arr.push_back(d);
  }
  // Invalid UTF-8 in a text becomes U+FFFD rather than failing the encoding.
  const std::string raw = arr.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
  std::string out;
  out.reserve(raw.size() + 1);
  for (char c : raw) {
    // These characters only occur inside JSON strings, so escaping them
    // anywhere keeps the text valid JSON.
    switch (c) {
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default: out += c;
    }
  }
  out += '\n';
  return out;
}

std::string Error::Text() const {
  if (Errors.empty() && Message.empty()) {
    return platform::Sprintf("zunderbyapi: got HTTP response code %d with body: %v", Code, Body);
  }
  std::string s = platform::Sprintf("zunderbyapi: Error %d: ", Code);
  if (!Message.empty()) s += Message;
  if (!Details.empty()) {
    std::string js = EncodeDetails(Details);
    if (!js.empty()) {
      s += "\nDetails:\n";
      s += js;
    }
  }
  if (Errors.empty()) return std::string(absl::StripAsciiWhitespace(s));
  if (Errors.size() == 1 && Errors[0].Message == Message) {
    s += ", ";
    s += Errors[0].Reason;
    return s;
  }
  s += "\nMore details:\n";
  for (const ErrorItem& item : Errors) {
    s += platform::Sprintf("Reason: %s, Message: %s\n", item.Reason, item.Message);
  }
  return s;
}

platform::Error AsError(Error e) { return platform::MakeError<HTTPError>(std::move(e)); }

const Error* Of(const platform::Error& err) {
  const auto* v = dynamic_cast<const HTTPError*>(err.value());
  return v ? &v->error() : nullptr;
}

void Init() {
  ZB_INIT_ONCE({
    zb::platform::Init();
    Patterns();
  });
}

}  // namespace zb::httperror
