// gzip streams (RFC 1952) over zlib: a writer at zlib's default level and a
// reader that refuses to inflate past a caller's bound, so a small hostile
// input cannot make the process allocate without limit.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace zb::platform {

// One gzip member holding `data`, compressed at the default level, with no
// name and mtime 0.
Result<std::string> GzipCompress(std::string_view data);

// Inflates every member of a gzip stream. Fails on a malformed or truncated
// stream, on trailing bytes that are not another member, and when the output
// would grow past `max_size` bytes ("gzip: output exceeds N bytes").
Result<std::string> GzipDecompress(std::string_view data, size_t max_size);

}  // namespace zb::platform
