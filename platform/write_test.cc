#include "platform/write.h"

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace zb::platform {
namespace {

TEST(WriteAllTest, LargerThanPipeArrivesWhole) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  // Several pipe buffers' worth forces short writes while the reader drains.
  std::string data;
  for (int i = 0; i < 300000; ++i) data.push_back(static_cast<char>('a' + i % 26));
  std::string got;
  std::thread reader([&] {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
  });
  Error err = WriteAll(fds[1], data);
  ::close(fds[1]);
  reader.join();
  ::close(fds[0]);
  EXPECT_FALSE(err) << err.message();
  EXPECT_EQ(got, data);
}

TEST(WriteAllTest, Errors) {
  EXPECT_FALSE(WriteAll(-1, ""));  // nothing to write, nothing attempted
  Error e = WriteAll(-1, "x");
  ASSERT_TRUE(e);
  EXPECT_EQ(e.message(), "write: bad file descriptor");
  EXPECT_EQ(e.errno_value(), EBADF);
}

}  // namespace
}  // namespace zb::platform
