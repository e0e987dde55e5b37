// gzip streams (RFC 1952) over zlib: a writer (at zlib's default level unless
// asked otherwise) and a reader that refuses to inflate past a caller's bound, so a small hostile
// input cannot make the process allocate without limit.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace zb::platform {

// Compression levels: zlib's own numbers, 0 (stored blocks, no compression)
// to 9, and its default.
inline constexpr int kGzipNoCompression = 0;
inline constexpr int kGzipBestCompression = 9;
inline constexpr int kGzipDefaultCompression = -1;

// One gzip member holding `data`, compressed at `level`, with no name and
// mtime 0. A level outside the range above fails ("gzip: invalid compression
// level: N").
Result<std::string> GzipCompress(std::string_view data, int level = kGzipDefaultCompression);

// Inflates every member of a gzip stream. Fails on a malformed or truncated
// stream, on trailing bytes that are not another member, and when the output
// would grow past `max_size` bytes ("gzip: output exceeds N bytes").
Result<std::string> GzipDecompress(std::string_view data, size_t max_size);

}  // namespace zb::platform
