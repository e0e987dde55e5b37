// Writing whole buffers to file descriptors.
//
// Every user-visible line of the system is written with WriteAll so that one
// line is one complete buffer, never interleaved with another thread's output
// through a shared stream buffer.
#pragma once

#include <string_view>

#include "platform/error.h"

namespace zb::platform {

// Writes all of `data` to `fd`, looping over short writes and retrying on
// EINTR. The error reads "write: <errno text>"; a write that makes no
// progress gives ErrShortWrite().
Error WriteAll(int fd, std::string_view data);

}  // namespace zb::platform
