/*
 * Wraps zlib's deflate and inflate for whole buffers held in memory. Compression runs in one call
 * into a buffer sized beforehand, while decompression loops over a fixed stack buffer and checks
 * the caller's limit before each append. Each z_stream is local to one call, and once its init
 * succeeds every return path must end it to free zlib's memory.
 */
#include "platform/gzip.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>

#include "platform/fmt.h"

namespace zb::platform {

namespace {

Error ZlibError(std::string_view op, int rc, const z_stream& zs) {
  const char* msg = zs.msg != nullptr ? zs.msg : zError(rc);
  return NewError(Sprintf("gzip %s: %s", std::string(op), msg));
}

}  // namespace

Result<std::string> GzipCompress(std::string_view data, int level) {
  if (level != kGzipDefaultCompression &&
      (level < kGzipNoCompression || level > kGzipBestCompression)) {
    return NewError(Sprintf("gzip: invalid compression level: %d", level));
  }
  z_stream zs;
  // Zeroed allocator fields select zlib's default allocator, and a null msg lets ZlibError fall
  // back to zError.
  std::memset(&zs, 0, sizeof zs);
  // 15 window bits plus 16 asks zlib for the gzip container.
  if (int rc = deflateInit2(&zs, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY); rc != Z_OK) {
    return ZlibError("write", rc, zs);
  }
  // Room for the worst case lets the single Z_FINISH call reach Z_STREAM_END; total_out trims the
  // excess afterwards.
  std::string out(deflateBound(&zs, data.size()) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&zs, Z_FINISH);
  if (rc != Z_STREAM_END) {
    Error err = ZlibError("close", rc, zs);
    deflateEnd(&zs);
    return err;
  }
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

Result<std::string> GzipDecompress(std::string_view data, size_t max_size) {
  // Without this check the loop would not run and empty input would pass as an empty result.
  if (data.empty()) return NewError("gzip: unexpected EOF");
  std::string out;
  size_t pos = 0;
  char buf[16384];
  while (pos < data.size()) {
    z_stream zs;
    std::memset(&zs, 0, sizeof zs);
    if (int rc = inflateInit2(&zs, 15 + 16); rc != Z_OK) return ZlibError("read", rc, zs);
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data() + pos));
    zs.avail_in = static_cast<uInt>(std::min<size_t>(data.size() - pos, 1u << 30));
    int rc = Z_OK;
    while (rc != Z_STREAM_END) {
      zs.next_out = reinterpret_cast<Bytef*>(buf);
      zs.avail_out = sizeof buf;
      rc = inflate(&zs, Z_NO_FLUSH);
      if (rc != Z_OK && rc != Z_STREAM_END) {
        Error err =
            rc == Z_BUF_ERROR ? NewError("gzip: unexpected EOF") : ZlibError("read", rc, zs);
        inflateEnd(&zs);
        return err;
      }
      size_t got = sizeof buf - zs.avail_out;
      if (out.size() + got > max_size) {
        inflateEnd(&zs);
        return NewError(
            Sprintf("gzip: output exceeds %d bytes", static_cast<unsigned long long>(max_size)));
      }
      out.append(buf, got);
      if (rc == Z_OK && zs.avail_in == 0 && got == 0) {
        inflateEnd(&zs);
        return NewError("gzip: unexpected EOF");
      }
    }
    // total_in counts this member's header, data and trailer, so pos lands on the next member: two
    // members of 40 bytes are read at 0 and 40.
    pos += zs.total_in;
    inflateEnd(&zs);
  }
  return out;
}

}  // namespace zb::platform
