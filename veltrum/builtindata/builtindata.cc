/*
 * Turns the gzip bytes linked into the program into a tag metadata table. StoredTable views them
 * without a copy; DecodeTable inflates, then parses, and stops at the first error.
 */
#include "veltrum/builtindata/builtindata.h"

#include <string>

#include "platform/gzip.h"
#include "platform/init.h"
#include "platform/prototext/codec.h"

namespace zb::builtindata {

namespace internal {

extern const unsigned char kTagMetadataGzip[];
extern const size_t kTagMetadataGzipSize;

std::string_view StoredTable() {
  return std::string_view(reinterpret_cast<const char*>(kTagMetadataGzip), kTagMetadataGzipSize);
}

platform::Result<stats_veltrum::TagMetadataCollection> DecodeTable(std::string_view gz) {
  platform::Result<std::string> raw = platform::GzipDecompress(gz, kMaxInflatedSize);
  if (!raw.ok()) return raw.error();
  stats_veltrum::TagMetadataCollection table;
  // An Error tests true when it holds a failure, so success falls through to the return below.
  if (platform::Error err = prototext::Unmarshal(*raw, &table)) return err;
  return table;
}

}  // namespace internal

platform::Result<stats_veltrum::TagMetadataCollection> TagMetadata() {
  return internal::DecodeTable(internal::StoredTable());
}

void Init() {
  ZB_INIT_ONCE({ prototext::Init(); });
}

}  // namespace zb::builtindata
