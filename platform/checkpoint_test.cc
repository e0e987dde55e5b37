// The wrappers with no policy installed (policies are tested in
// checkpoint_policy_test.cc, in a process of their own, because a policy
// can be installed only once).
#include "platform/checkpoint.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/os.h"
#include "testing/matchers.h"
#include "testing/testutil.h"

namespace zb::platform {
namespace {

using std::chrono::milliseconds;

TEST(CheckpointTest, NoPolicyAllowsEverything) {
  // Lists each FileOp value by hand, so a new operation has to be added here to be covered.
  // CheckFile only asks the checkpoint; no file is touched.
  for (FileOp op : {FileOp::kOpen, FileOp::kCreate, FileOp::kOpenReadWrite, FileOp::kRemove,
                    FileOp::kLink, FileOp::kSymlink, FileOp::kRename, FileOp::kExec}) {
    EXPECT_FALSE(CheckFile(op, "/etc/shadow"));
    EXPECT_FALSE(CheckFile(op, ""));
  }
  EXPECT_FALSE(CheckDial("tcp", "10.0.0.1:80"));
  EXPECT_FALSE(CheckDial("", ""));
}

TEST(CheckpointTest, JoinHostPort) {
  EXPECT_EQ(JoinHostPort("127.0.0.1", 80), "127.0.0.1:80");
  EXPECT_EQ(JoinHostPort("::1", 443), "[::1]:443");
  // An empty host has no colon, so it gets no brackets.
  EXPECT_EQ(JoinHostPort("", 0), ":0");
}

// Successful rows give host and port; failing rows put the full error text in `host`. Brackets are
// what allow colons in a host: "[::1]:443" splits into "::1" and "443", while "::1:80" has too
// many colons. An empty input is reported without the "address ..." prefix.
TEST(CheckpointTest, SplitHostPort) {
  struct Case {
    const char* in;
    const char* host;
    const char* port;  // nullptr: `host` is the error text
  } cases[] = {
      {"127.0.0.1:80", "127.0.0.1", "80"},
      {"[::1]:443", "::1", "443"},
      {"[fe80::1%eth0]:8080", "fe80::1%eth0", "8080"},
      {"localhost:http", "localhost", "http"},
      {":0", "", "0"},
      {"host:", "host", ""},
      {"[]:1", "", "1"},
      {"", "missing port in address", nullptr},
      {"host", "address host: missing port in address", nullptr},
      {"[::1]", "address [::1]: missing port in address", nullptr},
      {"::1:80", "address ::1:80: too many colons in address", nullptr},
      {"[::1]:80:90", "address [::1]:80:90: too many colons in address", nullptr},
      {"[::1]x:80", "address [::1]x:80: missing port in address", nullptr},
      {"[::1:80", "address [::1:80: missing ']' in address", nullptr},
      {"a[b:80", "address a[b:80: unexpected '[' in address", nullptr},
      {"[a[b]:80", "address [a[b]:80: unexpected '[' in address", nullptr},
      {"a]b:80", "address a]b:80: unexpected ']' in address", nullptr},
      {"[a]:8]0", "address [a]:8]0: unexpected ']' in address", nullptr},
  };
  for (const Case& c : cases) {
    Result<HostPort> got = SplitHostPort(c.in);
    if (c.port == nullptr) {
      ASSERT_FALSE(got.ok()) << c.in;
      EXPECT_EQ(got.error().message(), c.host) << c.in;
      continue;
    }
    ASSERT_TRUE(got.ok()) << c.in << ": " << got.error().message();
    EXPECT_EQ(got.value().host, c.host) << c.in;
    EXPECT_EQ(got.value().port, c.port) << c.in;
  }
  // Joining and splitting are inverse for hosts with and without colons.
  for (const char* host : {"10.1.2.3", "::ffff:10.1.2.3", "name.example"}) {
    Result<HostPort> back = SplitHostPort(JoinHostPort(host, 65535));
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(back.value().host, host);
    EXPECT_EQ(back.value().port, "65535");
  }
}

// gtest builds a new fixture for each test, so each one starts with its own temporary directory.
class FileOpsTest : public ::testing::Test {
 protected:
  std::string P(std::string_view name) { return dir_.File(name); }
  testutil::TempDir dir_;
};

TEST_F(FileOpsTest, OpenAddsCloseOnExec) {
  Result<int> fd = OpenFile(P("f"), O_WRONLY | O_CREAT, 0644);
  ASSERT_TRUE(fd.ok()) << fd.error().message();
  // The caller did not pass O_CLOEXEC, so the bit can only come from OpenFile. F_GETFD reads the
  // descriptor flags, where close-on-exec is kept.
  EXPECT_TRUE(::fcntl(*fd, F_GETFD) & FD_CLOEXEC);
  ::close(*fd);
}

TEST_F(FileOpsTest, OpenErrorTexts) {
  ASSERT_FALSE(WriteFile(P("file"), "x"));
  struct Case {
    std::string path;
    int flags;
    std::string want;
  };
  // Each row provokes a different errno. The file created above serves two of them: as a
  // non-directory in the middle of a path, and as the existing name that O_EXCL rejects.
  const Case cases[] = {
      {P("missing"), O_RDONLY, "no such file or directory"},
      {P("file/below"), O_RDONLY, "not a directory"},
      {dir_.path(), O_WRONLY, "is a directory"},
      {P("file"), O_WRONLY | O_CREAT | O_EXCL, "file exists"},
  };
  for (const auto& c : cases) {
    Result<int> fd = OpenFile(c.path, c.flags, 0644);
    ASSERT_FALSE(fd.ok()) << c.path;
    EXPECT_EQ(fd.error().message(), "open " + c.path + ": " + c.want);
  }
}

TEST_F(FileOpsTest, RemoveFilesAndDirectories) {
  ASSERT_FALSE(WriteFile(P("f"), "x"));
  ASSERT_EQ(::mkdir(P("empty").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(P("full").c_str(), 0755), 0);
  ASSERT_FALSE(WriteFile(P("full/x"), "x"));

  EXPECT_FALSE(RemoveFile(P("f")));
  // RemoveFile also takes an empty directory. One with contents must fail with the directory's own
  // error, as checked at the end of this test.
  EXPECT_FALSE(RemoveFile(P("empty")));
  EXPECT_EQ(::access(P("f").c_str(), F_OK), -1);
  EXPECT_EQ(::access(P("empty").c_str(), F_OK), -1);
  EXPECT_EQ(RemoveFile(P("f")).message(), "remove " + P("f") + ": no such file or directory");
  EXPECT_EQ(RemoveFile(P("full")).message(), "remove " + P("full") + ": directory not empty");
}

TEST_F(FileOpsTest, LinksAndRenames) {
  ASSERT_FALSE(WriteFile(P("a"), "data"));
  // The target is relative, so it is resolved from the link's directory and not from the working
  // directory of the test.
  EXPECT_FALSE(Symlink("a", P("sym")));
  EXPECT_EQ(ReadFile(P("sym")).value_or(""), "data");
  EXPECT_FALSE(LinkFile(P("a"), P("hard")));
  // Moves the second name only; "a" keeps the same data and stays in place.
  EXPECT_FALSE(RenameFile(P("hard"), P("moved")));
  EXPECT_EQ(ReadFile(P("moved")).value_or(""), "data");

  // Operations on two names put both in the error, in argument order, with the target as it was
  // given.
  EXPECT_EQ(Symlink("a", P("sym")).message(), "symlink a " + P("sym") + ": file exists");
  EXPECT_EQ(LinkFile(P("nope"), P("l")).message(),
            "link " + P("nope") + " " + P("l") + ": no such file or directory");
  EXPECT_EQ(RenameFile(P("nope"), P("r")).message(),
            "rename " + P("nope") + " " + P("r") + ": no such file or directory");
}

TEST(ProcessTest, PipesToStdinAndStdout) {
  Result<Process> p = StartProcess("/bin/cat", {"cat"});
  ASSERT_TRUE(p.ok()) << p.error().message();
  std::string input = "hello\nworld\n";
  // These 12 bytes fit in the pipe buffer, so writing everything before reading cannot block. Much
  // larger input would need reading in between, or parent and child could wait for each other.
  // Closing in_fd afterwards gives cat its end of input, which in turn ends the read loop below.
  ASSERT_EQ(::write(p->in_fd, input.data(), input.size()), static_cast<ssize_t>(input.size()));
  ::close(p->in_fd);
  std::string out;
  char buf[256];
  ssize_t n;
  while ((n = ::read(p->out_fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(p->out_fd);
  EXPECT_EQ(out, input);
  Result<int> st = WaitProcess(p->pid);
  ASSERT_TRUE(st.ok());
  EXPECT_TRUE(WIFEXITED(*st) && WEXITSTATUS(*st) == 0);
}

TEST(ProcessTest, ExplicitEnvironmentAndExitStatus) {
  std::vector<std::string> env = {"ZB_CHILD=42"};
  Result<Process> p =
      StartProcess("/bin/sh", {"sh", "-c", "echo \"$ZB_CHILD:$HOME\"; exit 3"}, &env);
  ASSERT_TRUE(p.ok()) << p.error().message();
  ::close(p->in_fd);
  std::string out;
  char buf[256];
  ssize_t n;
  while ((n = ::read(p->out_fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(p->out_fd);
  // $HOME expands to nothing because the child gets only the variables in `env`, so "42:" is
  // followed directly by the newline.
  EXPECT_EQ(out, "42:\n");  // nothing else of our environment
  Result<int> st = WaitProcess(p->pid);
  ASSERT_TRUE(st.ok());
  EXPECT_TRUE(WIFEXITED(*st));
  // WaitProcess returns the raw wait status, so the exit code has to be extracted with the macros,
  // and only once WIFEXITED holds.
  EXPECT_EQ(WEXITSTATUS(*st), 3);
}

TEST(ProcessTest, MissingProgram) {
  Result<Process> p = StartProcess("/nonexistent/prog", {"prog"});
  ASSERT_FALSE(p.ok());
  // The failed exec is reported by StartProcess itself, so a caller need not wait for a child to
  // learn that the program is missing.
  EXPECT_EQ(p.error().message(), "fork/exec /nonexistent/prog: no such file or directory");
  // The pid is not a child of this process, so the wait fails at once and does not block.
  EXPECT_FALSE(WaitProcess(123456789).ok());
}

// A listening socket on 127.0.0.1 with an ephemeral port.
struct Listener {
  // The port is left zero for bind to choose and is read back with getsockname, so it is valid
  // only after bind. The checks are EXPECT because gtest's ASSERT macros return from the function,
  // which a constructor does not allow.
  explicit Listener(int backlog = 16) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd, backlog), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~Listener() { ::close(fd); }
  int fd;
  int port;
};

TEST(DialTest, ConnectsToLoopbackListener) {
  Listener l;
  Result<int> fd = DialTCP("127.0.0.1", l.port, std::chrono::seconds(5));
  ASSERT_TRUE(fd.ok()) << fd.error().message();
  // The caller is promised a blocking socket. With O_NONBLOCK left on, a read with no data yet
  // would fail with EAGAIN.
  EXPECT_FALSE(::fcntl(*fd, F_GETFL) & O_NONBLOCK);
  EXPECT_TRUE(::fcntl(*fd, F_GETFD) & FD_CLOEXEC);
  // Accepting after the dial works in a single thread because the kernel finishes the handshake
  // through the listen queue.
  int peer = ::accept(l.fd, nullptr, nullptr);
  ASSERT_GE(peer, 0);
  ASSERT_EQ(::write(*fd, "ping", 4), 4);
  char buf[4];
  ASSERT_EQ(::read(peer, buf, 4), 4);
  EXPECT_EQ(std::string(buf, 4), "ping");
  ::close(peer);
  ::close(*fd);

  // A host name resolves (from the hosts file) and no timeout means none.
  Result<int> by_name = DialTCP("localhost", l.port, std::chrono::nanoseconds(0));
  // Success is not required, since the listener has only the IPv4 loopback address and name
  // resolution depends on the machine.
  if (by_name.ok()) ::close(*by_name);
}

TEST(DialTest, RefusedPort) {
  int port;
  {
    // The inner scope closes the listener but keeps its port number, giving a port that was free a
    // moment ago and refuses connections.
    Listener l;
    port = l.port;
  }  // closed: nothing listens there now
  Result<int> fd = DialTCP("127.0.0.1", port, std::chrono::seconds(5));
  ASSERT_FALSE(fd.ok());
  EXPECT_EQ(fd.error().message(),
            "dial tcp 127.0.0.1:" + std::to_string(port) + ": connect: connection refused");
  // The errno value must survive next to the text, so callers can test the cause without parsing
  // the message.
  EXPECT_EQ(fd.error().errno_value(), ECONNREFUSED);
}

TEST(DialTest, TimesOutWhenListenQueueIsFull) {
  // With the accept queue full the kernel drops new SYNs, so the connect
  // stays pending on loopback until our deadline.
  Listener l(0);
  // Connections that are never accepted keep the queue full. Linux still admits a connection with
  // a backlog of 0, so several dials are made until one fails.
  std::vector<int> fillers;
  for (int i = 0; i < 4; ++i) {
    Result<int> f = DialTCP("127.0.0.1", l.port, milliseconds(200));
    if (!f.ok()) break;
    fillers.push_back(*f);
  }
  Result<int> fd = DialTCP("127.0.0.1", l.port, milliseconds(200));
  // Closed before the assertions, because a failing ASSERT returns from the test at once and would
  // leak them.
  for (int f : fillers) ::close(f);
  // At least one dial must have got through; otherwise the timeout below would not show that a
  // full queue caused it.
  ASSERT_FALSE(fillers.empty());
  ASSERT_FALSE(fd.ok());
  EXPECT_EQ(fd.error().message(), "dial tcp 127.0.0.1:" + std::to_string(l.port) + ": i/o timeout");
  EXPECT_TRUE(fd.error().Is(ErrDeadlineExceeded()));
}

TEST(DialUnixTest, ConnectsEachKindAndSends) {
  testutil::TempDir dir;
  struct Case {
    int type;
    std::string path;  // "@..." is an abstract name
  };
  // The process id in the abstract name keeps test runs at the same time from colliding, as such
  // names are not tied to the temporary directory.
  const Case cases[] = {
      {SOCK_DGRAM, dir.File("g.sock")},
      {SOCK_STREAM, dir.File("s.sock")},
      {SOCK_SEQPACKET, dir.File("p.sock")},
      {SOCK_DGRAM, "@zb_dialunix_test_" + std::to_string(::getpid())},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    int server = ::socket(AF_UNIX, c.type | SOCK_CLOEXEC, 0);
    ASSERT_GE(server, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, c.path.data(), c.path.size());
    // The length differs by kind. An abstract name is exactly the bytes counted, with "@" replaced
    // by a zero byte; a file path also counts its terminating zero. With sun_path at offset 2, as
    // on Linux, "@ab" gives 5 and "/ab" gives 6. A wrong length would bind a different abstract
    // name from the one DialUnix connects to.
    socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + c.path.size());
    if (c.path[0] == '@') {
      a.sun_path[0] = '\0';
    } else {
      ++len;
    }
    ASSERT_EQ(::bind(server, reinterpret_cast<sockaddr*>(&a), len), 0);
    // Datagram sockets have no listen or accept; the bound socket receives the data itself, which
    // is why `peer` can be `server` below.
    if (c.type != SOCK_DGRAM) {
      ASSERT_EQ(::listen(server, 1), 0);
    }

    Result<int> fd = DialUnix(c.type, c.path);
    ASSERT_THAT(fd, testutil::IsOk());
    EXPECT_TRUE(::fcntl(*fd, F_GETFD) & FD_CLOEXEC);
    ASSERT_EQ(::send(*fd, "hi", 2, MSG_NOSIGNAL), 2);
    int peer = c.type == SOCK_DGRAM ? server : ::accept(server, nullptr, nullptr);
    char buf[8];
    EXPECT_EQ(::recv(peer, buf, sizeof buf, 0), 2);
    // For datagrams `peer` is the server socket, which is closed once below; closing it here too
    // would close it twice.
    if (peer != server) ::close(peer);
    ::close(*fd);
    ::close(server);
  }
}

TEST(DialUnixTest, Errors) {
  testutil::TempDir dir;
  const std::string missing = dir.File("none.sock");
  Result<int> fd = DialUnix(SOCK_DGRAM, missing);
  ASSERT_THAT(
      fd, testutil::ErrorIs("dial unixgram " + missing + ": connect: no such file or directory"));
  // The sentinel must be recognised through the added "dial ..." text.
  EXPECT_TRUE(fd.error().Is(ErrNotExist()));
  EXPECT_THAT(DialUnix(SOCK_STREAM, ""), testutil::ErrorIs("dial unix : invalid address"));
  // 200 characters exceed the 108 bytes Linux has for sun_path, so no address can be built from
  // it.
  const std::string long_path(200, 'x');
  EXPECT_THAT(DialUnix(SOCK_SEQPACKET, long_path),
              testutil::ErrorIs("dial unixpacket " + long_path + ": invalid address"));

  // A datagram to nobody.
  int fd2 = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  EXPECT_THAT(SendToUnix(fd2, "x", missing),
              testutil::ErrorIs("sendto " + missing + ": no such file or directory"));
  // The same overlong path reads "invalid argument" here and "invalid address" from DialUnix; the
  // two functions word this case differently.
  EXPECT_THAT(SendToUnix(fd2, "x", long_path),
              testutil::ErrorIs("sendto " + long_path + ": invalid argument"));
  ::close(fd2);
}

}  // namespace
}  // namespace zb::platform
