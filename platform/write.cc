/*
 * Pushes whole buffers into a descriptor, calling the kernel again until nothing is left or an
 * error ends the loop. WriteAll shrinks its view from the front, while the vectored writers share
 * one loop that keeps its place as a buffer index plus an offset and rebuilds the iovec list each
 * round. The byte count is updated after each successful call, so it also holds when a later call
 * fails.
 */
#include "platform/write.h"

#include <limits.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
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

namespace {

// `socket`: sendmsg with MSG_NOSIGNAL, so a vanished peer gives EPIPE
// rather than a SIGPIPE for the process.
Error VectoredWriteAll(int fd, std::span<const std::span<const uint8_t>> bufs, size_t* written,
                       bool socket) {
  *written = 0;
  // Bounds the array on the stack; a longer list goes out over several rounds.
  constexpr size_t kMaxIov = IOV_MAX < 64 ? IOV_MAX : 64;
  size_t first = 0, skip = 0;  // the first buffer not yet written whole, and its bytes out
  while (first < bufs.size()) {
    // Once this check passes, the first buffer has bytes left, so at least one iovec is filled and
    // a result of 0 really means no progress.
    if (bufs[first].size() == skip) {
      first++;
      skip = 0;
      continue;
    }
    iovec iov[kMaxIov];
    size_t n = 0;
    for (size_t i = first; i < bufs.size() && n < kMaxIov; i++) {
      size_t off = i == first ? skip : 0;
      // Empty buffers take no slot in the array.
      if (bufs[i].size() == off) continue;
      iov[n].iov_base = const_cast<uint8_t*>(bufs[i].data() + off);
      iov[n].iov_len = bufs[i].size() - off;
      n++;
    }
    ssize_t got;
    if (socket) {
      msghdr msg{};
      msg.msg_iov = iov;
      msg.msg_iovlen = n;
      got = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
    } else {
      got = ::writev(fd, iov, static_cast<int>(n));
    }
    if (got < 0) {
      if (errno == EINTR) continue;
      return Annotate("write", ErrnoError(errno));
    }
    if (got == 0) return ErrShortWrite();
    *written += static_cast<size_t>(got);
    // Step over what went out.
    size_t left = static_cast<size_t>(got);
    // With buffers of 3 and 5 bytes and 4 bytes out, the first pass takes 3 and moves on, the
    // second takes 1, leaving first = 1 and skip = 1. An empty buffer in between takes 0 bytes and
    // is stepped over.
    while (left > 0) {
      size_t here = std::min(left, bufs[first].size() - skip);
      skip += here;
      left -= here;
      if (skip == bufs[first].size()) {
        first++;
        skip = 0;
      }
    }
  }
  return Error();
}

}  // namespace

Error WritevAll(int fd, std::span<const std::span<const uint8_t>> bufs, size_t* written) {
  return VectoredWriteAll(fd, bufs, written, false);
}

Error SendvAll(int fd, std::span<const std::span<const uint8_t>> bufs, size_t* written) {
  return VectoredWriteAll(fd, bufs, written, true);
}

}  // namespace zb::platform
