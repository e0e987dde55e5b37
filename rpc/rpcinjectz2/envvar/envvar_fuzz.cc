// Environment values and entries as the process may be started with them.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "platform/strconv.h"
#include "rpc/rpcinjectz2/envvar/envvar.h"
#include "testing/logcapture.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static auto* logs = new zb::testutil::LogCapture;  // keeps the INFO lines quiet
  logs->Clear();
  std::string_view in(reinterpret_cast<const char*>(data), size);
  namespace envvar = zb::rpcinjectz2::envvar;

  // The input as the value: the verdict is the strict boolean of its
  // lower-cased form.
  std::string lower(in);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  auto want = zb::platform::ParseBool(lower);
  auto got = envvar::internal::BoolFromEntries({"V=" + std::string(in)}, "V", true);
  if (got.ok() != want.ok()) std::abort();
  if (got.ok() && *got != *want) std::abort();

  // The input as a list of entries, one per line: never fails without a
  // matching entry, and agrees with the first one.
  std::vector<std::string> entries;
  size_t start = 0;
  while (start <= in.size()) {
    size_t end = in.find('\n', start);
    if (end == std::string_view::npos) end = in.size();
    entries.emplace_back(in.substr(start, end - start));
    start = end + 1;
  }
  const std::string* first = nullptr;
  for (const std::string& e : entries) {
    if (e.rfind("V=", 0) == 0) {
      first = &e;
      break;
    }
  }
  auto listed = envvar::internal::BoolFromEntries(entries, "V", false);
  if (first == nullptr) {
    if (!listed.ok() || *listed) std::abort();
  } else {
    auto alone = envvar::internal::BoolFromEntries({*first}, "V", false);
    if (alone.ok() != listed.ok() || (alone.ok() && *alone != *listed)) std::abort();
  }
  return 0;
}
