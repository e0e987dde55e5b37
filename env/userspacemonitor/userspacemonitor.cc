/*
 * Maps the node agent's limit word into memory, so that reading the limit needs no system call,
 * and sends messages to the agent as datagrams. CreateLimit hands the mapping to a Limit, which
 * unmaps it when the last shared pointer goes. OpenSocket returns a descriptor that the caller
 * owns and passes to SendMessages, with the destination path given on each send.
 */
#include "env/userspacemonitor/userspacemonitor.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/checkpoint.h"
#include "platform/fmt.h"
#include "platform/os.h"
#include "platform/prototext/codec.h"

namespace zb::userspacemonitor {

namespace {
constexpr size_t kWordSize = sizeof(uint32_t);
}  // namespace

std::string LimitPath() { return platform::JoinPath(kLimitDir, kLimitFileName); }

Limit::~Limit() { ::munmap(const_cast<uint32_t*>(memory_), kWordSize); }

uint32_t Limit::GetLimit() const {
  // The agent writes the word behind our back.
  return __atomic_load_n(memory_, __ATOMIC_RELAXED);
}

platform::Result<std::shared_ptr<const Limit>> CreateLimit(std::string_view path) {
  const std::string p(path);
  auto opened = platform::OpenFile(p, O_RDONLY);
  if (!opened.ok()) return opened.error();
  const int fd = *opened;
  // Reading a mapped word past the end of the file raises SIGBUS.
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    // Saved first, since close may overwrite errno.
    const int e = errno;
    ::close(fd);
    return platform::PathError("stat", p, e);
  }
  if (st.st_size < static_cast<off_t>(kWordSize)) {
    ::close(fd);
    return platform::NewError(platform::Sprintf("limit file %s holds %d bytes, fewer than %d", p,
                                                static_cast<int64_t>(st.st_size),
                                                static_cast<int64_t>(kWordSize)));
  }
  // MAP_SHARED makes the agent's later writes to the file visible here.
  void* mem = ::mmap(nullptr, kWordSize, PROT_READ, MAP_SHARED, fd, 0);
  if (mem == MAP_FAILED) {
    const int e = errno;
    ::close(fd);
    return platform::Annotate("mmap", platform::ErrnoError(e));
  }
  // The mapping outlives the descriptor, so nothing needs to stay open.
  if (::close(fd) != 0) {
    const int e = errno;
    ::munmap(mem, kWordSize);
    return platform::PathError("close", p, e);
  }
  return std::shared_ptr<const Limit>(std::make_shared<Limit>(mem));
}

platform::Result<int> OpenSocket(std::string_view) {
  // Non-blocking, so a full receiver makes a send fail instead of wait.
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return platform::Annotate("socket", platform::ErrnoError(errno));
  return fd;
}

platform::Error SendMessages(int fd, const hivane::UserspaceData& data, std::string_view path) {
  auto bytes = prototext::Marshal(data);
  if (!bytes.ok()) return bytes.error();
  return platform::SendToUnix(fd, *bytes, path);
}

}  // namespace zb::userspacemonitor
