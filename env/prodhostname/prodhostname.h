// Production host names cut into their components: the base name (letters
// and number, or the dashed form), prefix, number, suffix, domain and port.
//
//   ProdHostname h = NewProdHostname("abcdef-gh12x-y.ab.c1:8080");
//   h.Basename()  -> "abcdef-gh12"
//   h.Suffix()    -> "x-y"
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/status/status.h"
#include "platform/error.h"
#include "platform/result.h"

namespace zb::prodhostname {

// A byte range [start, end) of the name.
struct Span {
  int16_t start = 0;
  int16_t end = 0;
  bool empty() const { return start == end; }
  bool operator==(const Span&) const = default;
};

// A host name and its component spans. A name that failed to parse keeps
// its text, all spans zero, and `err` holds the failure.
struct ProdHostname {
  std::string name;
  Span basename;    // letters and number (with the dash and letters of the dashed form)
  Span baseSuffix;  // from the first byte to the end of the suffix (or number)
  Span prefix;      // letters before the dash, or the first two letters
  Span number;
  Span suffix;  // with its first character; empty at the end of the number
  Span domain;  // with its leading "."; empty at the end of the suffix
  Span port;    // with its leading ":"; empty at the end of the name
  platform::Error err;

  // The base name in lower case. Fails with `err`, or with
  // "unable to get basename" inside an invalid-argument error when the span
  // is empty.
  platform::Result<std::string> Basename() const;
  // The suffix in lower case; a not-found error for "suffix" when empty.
  platform::Result<std::string> Suffix() const;
  // The text of a span.
  std::string_view Text(Span s) const;
};

// Parses `name`; never fails itself, a parse failure lands in `err`.
ProdHostname NewProdHostname(std::string_view name);

// The name is not a production host name: a status of code INVALID_ARGUMENT
// with the message "not a valid prod hostname: <quoted name>: <err>".
class InvalidArgumentError : public platform::ErrorValue, public status::Statuser {
 public:
  InvalidArgumentError(std::string name, platform::Error err)
      : name(std::move(name)), err(std::move(err)) {}
  // The status's text.
  std::string Message() const override;
  // A new status on every call.
  status::StatusPtr GetStatus() const override;

  std::string name;
  platform::Error err;
};

// A component is missing: a status of code NOT_FOUND with the message
// "requested component <quoted component> not found in hostname: <quoted name>".
class NotFoundError : public platform::ErrorValue, public status::Statuser {
 public:
  NotFoundError(std::string component, std::string name)
      : component(std::move(component)), name(std::move(name)) {}
  std::string Message() const override;
  status::StatusPtr GetStatus() const override;

  std::string component;
  std::string name;
};

// Receives parses of namespaced host names for usage monitoring.
class ParseReporter {
 public:
  virtual ~ParseReporter() = default;
  // Called in the parsing task; must not block.
  virtual void ReportParsed(std::string_view name) = 0;
};

// Installs the reporter; done at most once, during start-up.
void SetParseReporter(ParseReporter* reporter);

// Whether a (lower-case) suffix names a host-name namespace: "-u" and four
// hexadecimal digits, or "-" and 32.
bool IsUTSSuffix(std::string_view suffix);

void Init();

}  // namespace zb::prodhostname
