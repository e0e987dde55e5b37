// Reads arbitrary bytes as a record file. Whatever reads back must write out
// again and read back to the same records.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "records/recordio/reader.h"
#include "records/recordio/recordio.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace zb::recordio;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto recs = ReadRecords(in);
  if (!recs.ok()) return 0;
  StringSink sink;
  auto w = NewWriter(&sink);
  for (const std::string& r : *recs) {
    if (!w->WriteRecord(r).ok()) std::abort();
  }
  if (w->Flush()) std::abort();
  auto again = ReadRecords(sink.data());
  if (!again.ok() || *again != *recs) std::abort();
  return 0;
}
