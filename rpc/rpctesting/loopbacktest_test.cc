/*
 * Tests the key derivation and the secret file, without running a handshake. HKDF is compared with
 * published vectors, DeriveKeys is run with one input changed at a time, and a secret file is
 * written, read back and then spoiled in two ways that ReadSecretFile must refuse. Hex and Unhex
 * turn raw bytes into readable text and back for the vectors.
 */
#include "rpc/rpctesting/loopbacktest.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace zb::rpctesting::loopbacktest {
// The core this test world drives.
using namespace ::zb::rpc;
namespace {

std::string Hex(std::string_view s) {
  static const char* d = "0123456789abcdef";
  std::string out;
  // The loop variable is unsigned because a signed char of 0x80 or above would give a negative
  // index. For 0xb2 the two indexes are 11 and 2, giving "b2".
  for (unsigned char c : s) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}
std::string Unhex(std::string_view h) {
  std::string out;
  // Takes whole pairs only, so an odd last digit is dropped: "abc" gives the single byte 0xab.
  for (size_t i = 0; i + 1 < h.size(); i += 2)
    out += static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16));
  return out;
}

TEST(LoopbackTest, HKDFMatchesTheStandardsVectors) {
  // RFC 5869, test cases 1 and 3.
  auto a = HKDF(Unhex("0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b"),
                Unhex("000102030405060708090a0b0c"), Unhex("f0f1f2f3f4f5f6f7f8f9"), 42);
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(Hex(*a),
            "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
  // Covers empty salt and info. At 42 bytes, both cases also need a second 32-byte block that is
  // cut short.
  auto b = HKDF(Unhex("0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b"), "", "", 42);
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(Hex(*b),
            "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8");
}

TEST(LoopbackTest, KeysDependOnEveryInput) {
  Secret s1 = *NewSecret(), s2 = *NewSecret();
  ASSERT_NE(s1, s2);
  auto k = DeriveKeys(s1, "cccccccccccccccc", "ssssssssssssssss", 7);
  ASSERT_TRUE(k.ok());
  EXPECT_NE(k->sign, k->seal);
  EXPECT_NE(k->seal, k->confirm);
  // Each variant differs from k in one input: the secret, the first byte of the client nonce, the
  // last byte of the server nonce, or the session. A derivation that ignored one of them would
  // repeat k's keys.
  for (auto other : {DeriveKeys(s2, "cccccccccccccccc", "ssssssssssssssss", 7),
                     DeriveKeys(s1, "Cccccccccccccccc", "ssssssssssssssss", 7),
                     DeriveKeys(s1, "cccccccccccccccc", "sssssssssssssssS", 7),
                     DeriveKeys(s1, "cccccccccccccccc", "ssssssssssssssss", 8)}) {
    ASSERT_TRUE(other.ok());
    EXPECT_NE(other->sign, k->sign);
    EXPECT_NE(other->seal, k->seal);
  }
}

TEST(LoopbackTest, SecretFileIsPrivateAndCheckedOnRead) {
  char tmpl[] = "/tmp/loopbacktestXXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  const mode_t old = ::umask(0);  // a careless umask must not widen the mode
  Secret s = *NewSecret();
  auto path = WriteSecretFile(dir, s);
  ::umask(old);
  // The umask is put back before this first ASSERT after the write, since a failing ASSERT leaves
  // the test at once and later tests would inherit a umask of 0.
  ASSERT_TRUE(path.ok()) << path.error().message();
  struct stat st;
  ASSERT_EQ(::stat(path->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto back = ReadSecretFile(*path);
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(*back, s);
  // A second write does not replace the file.
  EXPECT_FALSE(WriteSecretFile(dir, s).ok());

  ::chmod(path->c_str(), 0644);
  auto open = ReadSecretFile(*path);
  ASSERT_FALSE(open.ok());
  // Matching the message shows that the mode check refused the file and not some other error.
  EXPECT_NE(open.error().message().find("lets others read or write"), std::string::npos);
  ::chmod(path->c_str(), 0600);
  // The mode is 0600 again, so only the size can be at fault: 33 bytes instead of 32. The
  // temporary stream closes at the end of this statement, which flushes the byte before the read.
  std::ofstream(*path, std::ios::app) << "x";
  EXPECT_FALSE(ReadSecretFile(*path).ok());
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace zb::rpctesting::loopbacktest
