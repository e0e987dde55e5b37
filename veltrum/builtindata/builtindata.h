// The built-in tag metadata table: one record per known tag key, compiled
// into the program as a gzip member and decoded on request.
#pragma once

#include <cstddef>
#include <string_view>

#include "platform/result.h"
#include "stats/veltrum/proto/tag_metadata.pb.h"

namespace zb::builtindata {

// Inflates and decodes the stored table afresh on every call (the caller
// keeps the result). Returns the inflater's or the decoder's error unchanged.
platform::Result<stats_veltrum::TagMetadataCollection> TagMetadata();

namespace internal {
// The stored table.
std::string_view StoredTable();
// What TagMetadata does with the stored bytes, for any bytes.
platform::Result<stats_veltrum::TagMetadataCollection> DecodeTable(std::string_view gz);
// The most the table may inflate to: far above the real table, but a bound.
inline constexpr size_t kMaxInflatedSize = 1 << 20;
}  // namespace internal

void Init();

}  // namespace zb::builtindata
