/*
 * Runs the writers against real pipes drained by a reader thread, then against an invalid
 * descriptor. In the pipe tests the order of the ending matters: the write end is closed first,
 * because the reader loops until it sees end of file, then the thread is joined, and only then are
 * its results compared.
 */
#include "platform/write.h"

#include <fcntl.h>
#include <unistd.h>

#include <span>
#include <string>
#include <thread>
#include <vector>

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
  // The reader has to run beside the write: 300000 bytes exceed the usual 64 KiB capacity of a
  // Linux pipe, so a write with nobody reading would block.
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
  // The "write" prefix added to the message leaves the errno readable.
  EXPECT_EQ(e.errno_value(), EBADF);
}

// Many buffers, some empty, more than one writev takes, through a pipe small
// enough to force short writes in the middle of a buffer.
TEST(WritevAllTest, ManyBuffersArriveWholeAndInOrder) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  std::vector<std::string> parts;
  std::string want;
  for (int i = 0; i < 200; ++i) {
    // Every seventh buffer is empty, the first included; the others grow from 1037 bytes at i = 1
    // to 8363 at i = 199, so buffer boundaries rarely line up with what the pipe accepts.
    parts.push_back(i % 7 == 0 ? std::string() : std::string(1000 + i * 37, char('a' + i % 26)));
    want += parts.back();
  }
  std::vector<std::span<const uint8_t>> bufs;
  // The spans point into the strings of parts, which must stay unchanged until the write is done.
  for (const std::string& p : parts)
    bufs.emplace_back(reinterpret_cast<const uint8_t*>(p.data()), p.size());
  std::string got;
  std::thread reader([&] {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
  });
  size_t written = 0;
  Error err = WritevAll(fds[1], bufs, &written);
  ::close(fds[1]);
  reader.join();
  ::close(fds[0]);
  EXPECT_FALSE(err) << err.message();
  EXPECT_EQ(written, want.size());
  EXPECT_EQ(got, want);
}

TEST(WritevAllTest, Errors) {
  // Starts at 1 so that the check below proves the call itself set it to 0, even with no buffers
  // to write.
  size_t written = 1;
  EXPECT_FALSE(WritevAll(-1, {}, &written));
  EXPECT_EQ(written, 0u);
  const uint8_t x[1] = {'x'};
  std::span<const uint8_t> one(x, 1);
  Error e = WritevAll(-1, std::span<const std::span<const uint8_t>>(&one, 1), &written);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.message(), "write: bad file descriptor");
  EXPECT_EQ(written, 0u);
}

}  // namespace
}  // namespace zb::platform
