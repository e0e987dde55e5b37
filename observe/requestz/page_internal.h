// The parts of the request-trace page, for its tests.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "absl/time/time.h"
#include "observe/lazysafehtml/lazysafehtml.h"
#include "observe/requestz/requestz.h"
#include "observe/requestz/requestz_internal.h"
#include "platform/http.h"
#include "platform/safehtml.h"

namespace zb::requestz::internal {

// The query of a page, parsed.
struct args {
  std::string Family;
  int Bucket = 0;
  bool Expanded = false;
  bool Orvel = false;
  bool Active = false;
  int Num = 0;
  uint64_t SpanID = 0;

  // Reads the query; whether it selects something (a span id, or a family
  // with a bucket).
  bool parse(const platform::HttpRequest& r);
  // The address of the page for these settings (the span id is not kept).
  std::string url() const;

  // One changed setting of a Link: "b" and "num" take an int, "exp",
  // "rexpand" and "rtraced" a bool, "fam" a text.
  struct Change {
    std::string_view key;
    std::variant<int, bool, std::string> value;
  };
  // The address of a copy of these settings with `changes` applied. An
  // unknown key or a value of the wrong kind is a bug of the page and ends
  // the process.
  std::string Link(std::initializer_list<Change> changes) const;
};

struct renderBucket {
  bool Empty = true;
  std::string Cond;
};

struct renderFamily {
  std::string Name;
  std::vector<renderBucket> Buckets;
};

struct requestzData {
  std::vector<renderFamily> Families;
  std::map<std::string, int> ActiveTraceCount;
  std::vector<trace*> Traces;  // each with a page reference
  args Args;
  bool ShowSensitive = true;
  std::string RedactReason;
  platform::SafeHtml Histogram;
  std::string HistogramWindow;
  int Total = 0;
  // Whether a span id was asked for (for the "No trace found" heading).
  bool SpanAsked = false;
};

// The page data for `r` (none: the family table alone, no redaction check).
requestzData newData(const platform::HttpRequest* r);
// Gives back the page references of `d`'s traces.
void release(requestzData& d);
// Builds the page for `r` into `w`.
void render(platform::HttpResponseWriter& w, const platform::HttpRequest& r);

// Display of times and durations.
std::string When(const trace& t);
std::string WhenString(const Event& e);
std::string ElapsedTime(const trace& t);
std::string elapsed(absl::Duration d);
std::string eventString(const Event& e);
platform::SafeHtml HTMLTitle(const trace& t);

// The page's zone and the short host name, set at start-up.
absl::TimeZone pageZone();
const std::string& hostName();
// The host name cut before its first "." (unless the name starts with it).
std::string shortHostName(std::string_view name);
// Loads the local zone, else the fixed "UTC-8" fallback with a log line.
absl::TimeZone loadPageZone(std::string_view name);

// The page's start-up, after the store's.
void initPage();

// The distribution fragment's templates, parsed on first use.
const lazysafehtml::Getter& DistTemplate();

}  // namespace zb::requestz::internal
