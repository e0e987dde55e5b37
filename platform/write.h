// Writing whole buffers to file descriptors.
//
// Every user-visible line of the system is written with WriteAll so that one
// line is one complete buffer, never interleaved with another thread's output
// through a shared stream buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "platform/error.h"

namespace zb::platform {

// Writes all of `data` to `fd`, looping over short writes and retrying on
// EINTR. The error reads "write: <errno text>"; a write that makes no
// progress gives ErrShortWrite().
Error WriteAll(int fd, std::string_view data);

// Writes all of `bufs`, in order, with as few writev(2) calls as the
// descriptor takes, looping like WriteAll. *written is the number of bytes
// that went out, so that on an error the caller can tell which buffers went
// whole.
Error WritevAll(int fd, std::span<const std::span<const uint8_t>> bufs, size_t* written);
// WritevAll for a socket: a peer that went away gives EPIPE, never a SIGPIPE.
Error SendvAll(int fd, std::span<const std::span<const uint8_t>> bufs, size_t* written);

}  // namespace zb::platform
