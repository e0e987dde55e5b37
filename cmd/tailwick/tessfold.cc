#include "cmd/tailwick/tessfold.h"

#include <cinttypes>
#include <cstdio>
#include <string_view>

namespace zb::tailwick {
namespace {

// Floor division, so that times before the epoch land on the right day and
// second.
int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// The second piece of `name` cut at "%2F", if there is one.
bool SecondPiece(std::string_view name, std::string_view* out) {
  constexpr std::string_view kSep = "%2F";
  size_t first = name.find(kSep);
  if (first == std::string_view::npos) return false;
  size_t start = first + kSep.size();
  size_t end = name.find(kSep, start);
  *out = name.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
  return true;
}

}  // namespace

std::string TessTime(int64_t seconds, int32_t nanos) {
  // Nanoseconds outside [0, 1e9) carry into the seconds, as a time value
  // normalises them; the carry cannot overflow for any int32 nanos unless the
  // seconds are already at the edge of the range, where we saturate.
  int64_t carry = FloorDiv(nanos, 1000000000);
  if (carry > 0 && seconds > INT64_MAX - carry)
    seconds = INT64_MAX;
  else if (carry < 0 && seconds < INT64_MIN - carry)
    seconds = INT64_MIN;
  else
    seconds += carry;

  int64_t days = FloorDiv(seconds, 86400);
  // Not seconds - days * 86400: near the 64-bit minimum that product leaves
  // the range.
  int64_t secs = seconds % 86400;
  if (secs < 0) secs += 86400;
  // Civil date from days since 1970-01-01 (proleptic Gregorian calendar).
  int64_t z = days + 719468;
  int64_t era = FloorDiv(z, 146097);
  int64_t doe = z - era * 146097;
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t y = yoe + era * 400;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  int64_t mp = (5 * doy + 2) / 153;
  int64_t d = doy - (153 * mp + 2) / 5 + 1;
  int64_t m = mp < 10 ? mp + 3 : mp - 9;
  if (m <= 2) ++y;

  char buf[160];  // room for any int64 in every field
  std::snprintf(buf, sizeof buf,
                "%04" PRId64 "-%02" PRId64 "-%02" PRId64 " %02" PRId64 ":%02" PRId64 ":%02" PRId64,
                y, m, d, secs / 3600, secs / 60 % 60, secs % 60);
  return buf;
}

std::vector<std::string> formatLogForTessfold(
    const zunderby::logging::v2::TailLogEntriesResponse* resp) {
  std::vector<std::string> lines;
  if (resp == nullptr) return lines;
  for (const auto& entry : resp->entries()) {
    std::string_view log_id;
    if (!SecondPiece(entry.log_name(), &log_id)) continue;
    const bool requests = log_id == "requests";
    if (!requests && log_id != "stdout" && log_id != "stderr") continue;
    std::string line = TessTime(entry.timestamp().seconds(), entry.timestamp().nanos());
    if (requests) {
      const auto& http = entry.http_request();
      line += ' ';
      line += http.request_method();
      line += ' ';
      line += std::to_string(http.status());
      line += ' ';
      line += http.request_url();
    } else {
      line += ' ';
      line += entry.text_payload();
    }
    lines.push_back(std::move(line));
  }
  return lines;
}

}  // namespace zb::tailwick
