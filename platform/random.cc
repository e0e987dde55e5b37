#include "platform/random.h"

#include <sys/random.h>

#include <cerrno>

namespace zb::platform {

Error CryptoRandom(void* buf, size_t n) {
  auto* p = static_cast<unsigned char*>(buf);
  while (n > 0) {
    // One call gives at most 32 MiB and a signal may cut it short.
    ssize_t got = ::getrandom(p, n, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return Annotate("getrandom", ErrnoError(errno));
    }
    p += got;
    n -= static_cast<size_t>(got);
  }
  return Error();
}

}  // namespace zb::platform
