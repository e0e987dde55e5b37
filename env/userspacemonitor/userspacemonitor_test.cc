/*
 * Exercises the limit mapping and the datagram sender against real files and sockets in a
 * temporary directory. The mapping tests rewrite the limit file while a Limit is alive, so a new
 * value has to arrive through the shared mapping. The socket test plays the agent: it binds a
 * receiver, sends through OpenSocket and SendMessages, then decodes what arrives.
 */
#include "env/userspacemonitor/userspacemonitor.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "platform/os.h"
#include "platform/prototext/codec.h"
#include "testing/schema.h"
#include "testing/testutil.h"

namespace zb::userspacemonitor {
namespace {

using ::zb::testutil::TempDir;

// Overwrites in place without O_TRUNC, so a file that a Limit has mapped never shrinks under it. A
// failed ASSERT leaves only this helper; the calling test goes on.
void WriteWord(const std::string& path, uint32_t v) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pwrite(fd, &v, sizeof v, 0), static_cast<ssize_t>(sizeof v));
  ::close(fd);
}

TEST(Paths, Fixed) {
  EXPECT_EQ(kSocketPath,
            "/var/zunderby/services/hivanelet/userspace_monitoring/prod_hostname.socket");
  EXPECT_EQ(LimitPath(), "/var/zunderby/session/hivanelet/userspace_monitoring/prod_hostname_info");
}

TEST(Limit, ReadsTheSharedWordAfresh) {
  TempDir dir;
  const std::string path = dir.File("limit");
  // Four different bytes, so a byte-swapped read would give 0x04030201 and fail.
  WriteWord(path, 0x01020304);
  auto limit = CreateLimit(path);
  ASSERT_TRUE(limit.ok()) << limit.error().message();
  EXPECT_EQ((*limit)->GetLimit(), 0x01020304u);  // machine byte order
  WriteWord(path, 0);
  EXPECT_EQ((*limit)->GetLimit(), 0u);
  WriteWord(path, 9);
  EXPECT_EQ((*limit)->GetLimit(), 9u);
  // Longer files map their first word only.
  ASSERT_FALSE(platform::WriteFile(path, std::string("\x05\0\0\0tail", 8)));
  // Holds only if WriteFile rewrites the same file: a new file renamed over the path would leave
  // the mapping on the old one, still reading 9. The bytes 05 00 00 00 are 5 on a little-endian
  // machine.
  EXPECT_EQ((*limit)->GetLimit(), 5u);
}

TEST(Limit, Failures) {
  TempDir dir;
  auto missing = CreateLimit(dir.File("missing"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(),
            "open " + dir.File("missing") + ": no such file or directory");

  // A short file would leave the mapped word without data behind it.
  for (const char* content : {"", "\x01\x01\x01"}) {
    const std::string path = dir.File("short");
    ASSERT_FALSE(platform::WriteFile(path, content));
    auto limit = CreateLimit(path);
    ASSERT_FALSE(limit.ok());
    // strlen gives the true sizes, 0 and then 3, because neither content holds a zero byte.
    EXPECT_EQ(limit.error().message(), "limit file " + path + " holds " +
                                           std::to_string(std::strlen(content)) +
                                           " bytes, fewer than 4");
  }
  EXPECT_FALSE(CreateLimit(dir.path()).ok());  // a directory cannot be mapped
}

TEST(Socket, OneDatagramPerMessage) {
  TempDir dir;
  const std::string path = dir.File("agent.sock");
  const int rx = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(rx, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, path.c_str());
  // The receiver must be bound before the first send, since each send names its target by path.
  ASSERT_EQ(::bind(rx, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

  auto fd = OpenSocket("ignored");
  ASSERT_TRUE(fd.ok());
  EXPECT_TRUE(::fcntl(*fd, F_GETFL) & O_NONBLOCK);
  int type = 0;
  socklen_t len = sizeof type;
  ASSERT_EQ(::getsockopt(*fd, SOL_SOCKET, SO_TYPE, &type, &len), 0);
  EXPECT_EQ(type, SOCK_DGRAM);

  hivane::UserspaceData data;
  data.set_task_handle("3.job.alice.77");
  // The explicit length 9 keeps the leading zero byte; a plain C string would end there and give
  // an empty payload.
  data.set_payload(std::string("\0\x01payload", 9));
  ASSERT_FALSE(SendMessages(*fd, data, path));
  data.set_task_handle("second");
  // Both datagrams wait in the receiver's queue until the loop below reads them, in the order
  // sent.
  ASSERT_FALSE(SendMessages(*fd, data, path));

  for (const char* want : {"3.job.alice.77", "second"}) {
    // The 10-second limit makes a lost datagram fail here instead of blocking recv for good.
    pollfd p{rx, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 10000), 1);
    char buf[1024];
    const ssize_t n = ::recv(rx, buf, sizeof buf, 0);
    ASSERT_GT(n, 0);
    hivane::UserspaceData got;
    ASSERT_FALSE(prototext::Unmarshal(std::string_view(buf, static_cast<size_t>(n)), &got));
    EXPECT_EQ(got.task_handle(), want);
    EXPECT_EQ(got.payload(), data.payload());
  }

  // Nobody listening: the send error comes back.
  platform::Error err = SendMessages(*fd, data, dir.File("nobody.sock"));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "sendto " + dir.File("nobody.sock") + ": no such file or directory");
  ::close(*fd);
  ::close(rx);
}

TEST(Schema, Registered) {
  const auto* pool = google::protobuf::DescriptorPool::generated_pool();
  testutil::ExpectFileDeclares("hivane/hivaneletlib/userspace_monitor.proto",
                               {.messages = {"hivane.UserspaceData"}});
  const auto* d = pool->FindMessageTypeByName("hivane.UserspaceData");
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->field_count(), 2);
  hivane::UserspaceData u;
  EXPECT_FALSE(u.has_task_handle());
  u.set_task_handle("");
  EXPECT_TRUE(u.has_task_handle());  // explicit presence
}

}  // namespace
}  // namespace zb::userspacemonitor
