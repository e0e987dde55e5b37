#include "platform/write.h"

#include <unistd.h>

#include <cerrno>

namespace zb::platform {

Error WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Annotate("write", ErrnoError(errno));
    }
    if (n == 0) return ErrShortWrite();
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Error();
}

}  // namespace zb::platform
