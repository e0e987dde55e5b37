// The tess lines of a TailLogEntriesResponse read straight from its wire
// bytes: the fields tess prints are picked out where they lie, and nothing
// else is built. The whole response is checked first against the schema, so
// that bytes the full decode rejects are rejected here too, with its error;
// where a field appears more than once the result is the full decode's (the
// last value wins, sub-messages merge, a later member of a oneof clears an
// earlier one).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace zb::tailwick {

// What one entry contributes to its tess line; the views point into the
// response's bytes.
struct TessEntry {
  std::string_view log_name;
  std::string_view text_payload;
  std::string_view request_method;
  std::string_view request_url;
  int64_t seconds = 0;
  int32_t nanos = 0;
  int32_t status = 0;
};

class TessWireDecoder {
 public:
  // The decoder for the linked schema; null when the schema has a shape the
  // check cannot mirror (callers then decode the whole message).
  static const TessWireDecoder* Get();

  // Replaces `entries` with those of the response in `wire`; on error (the
  // text Unmarshal gives) `entries` is left empty.
  platform::Error Decode(std::string_view wire, std::vector<TessEntry>* entries) const;

  struct Numbers;

 private:
  TessWireDecoder() = default;
  const void* schema_ = nullptr;
  const Numbers* n_ = nullptr;
};

// Formats tess lines into the caller's buffer, as formatLogForTessfold
// does for a decoded response.
class TessLines {
 public:
  // Appends the line of `e` with its line end; false, with nothing
  // appended, for an entry that tess skips.
  bool Append(const TessEntry& e, std::string* out);

 private:
  // The date of the day last printed: entries of a live stream share it.
  int64_t day_ = 0;
  bool have_day_ = false;
  std::string date_;
};

}  // namespace zb::tailwick
