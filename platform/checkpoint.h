// The two security checkpoints and the file and dial wrappers that pass them.
//
// Every file operation and every outgoing connection of the process goes
// through the wrappers below, and each wrapper asks its checkpoint first.
// A checkpoint allows everything until a policy is installed into it; a
// policy may be installed once per process (the security-hooks package does
// so at start-up and decides that a second installation is fatal).
//
//   Result<int> fd = OpenFile("/etc/hosts", O_RDONLY, 0);
//   Result<int> sock = DialTCP("127.0.0.1", 8080, std::chrono::seconds(5));
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/duration.h"
#include "platform/error.h"
#include "platform/result.h"

namespace zb::platform {

// What a file check is asked about.
enum class FileOp {
  kOpen,           // open for reading only
  kCreate,         // open for writing only (usually creating or truncating)
  kOpenReadWrite,  // open for reading and writing
  kRemove,
  kLink,     // hard link; the path is the new name
  kSymlink,  // the path is the new link's name
  kRename,   // the path is the old name
  kExec,     // process start; the path is the program
};

// The operation code a file policy sees for `op`: 1 read-only open, 2
// write-only open and links (hard, symbolic, rename), 3 read-write open,
// 4 removal, 8 process start.
int FileOpCode(FileOp op);

// `args` is the argument list (argv[0] included) for a process start and
// empty for every other operation.
using FileCheck =
    std::function<Error(FileOp op, std::string_view path, const std::vector<std::string>& args)>;
using DialCheck = std::function<Error(std::string_view network, std::string_view address)>;

// Fill a checkpoint slot. The first installation wins; a later one is a
// programming error, reported to the caller as the error
// "SetFileHook called more than once" / "SetDialHook called more than once"
// (the slot keeps its first policy). A null function is refused with
// "SetFileHook: nil hook" / "SetDialHook: nil hook".
Error InstallFileCheck(FileCheck check);
Error InstallDialCheck(DialCheck check);

// Ask the checkpoint; success while no policy is installed. Costs one atomic
// load when none is.
Error CheckFile(FileOp op, std::string_view path, const std::vector<std::string>& args = {});
Error CheckDial(std::string_view network, std::string_view address);

// "host:port", with brackets around a host that holds a colon.
std::string JoinHostPort(std::string_view host, int port);

struct HostPort {
  std::string host;
  std::string port;
};
// The reverse of JoinHostPort: "host:port", "[host]:port" or
// "[host%zone]:port" split at the last colon. The port is not checked, so an
// empty or named port passes. Errors read "address <a>: missing port in
// address", "too many colons in address", "missing ']' in address",
// "unexpected '[' in address" or "unexpected ']' in address".
Result<HostPort> SplitHostPort(std::string_view hostport);

// File wrappers. Each asks the file checkpoint, then calls the system; a
// refusal is returned unchanged. System errors read like the platform's:
// "open /x: no such file or directory", "remove /x: ...",
// "symlink a b: ...", "link a b: ...", "rename a b: ...".
// OpenFile always adds O_CLOEXEC; the check's op follows the access mode.
Result<int> OpenFile(std::string_view path, int flags, mode_t mode = 0);
Error RemoveFile(std::string_view path);
Error Symlink(std::string_view target, std::string_view linkpath);
Error LinkFile(std::string_view oldpath, std::string_view newpath);
Error RenameFile(std::string_view oldpath, std::string_view newpath);

// A started child process with pipes to its standard input and output. The
// caller owns both descriptors (close in_fd to send end of input) and reaps
// the child with WaitProcess. Writing to in_fd after the child has ended
// raises SIGPIPE unless the process ignores that signal.
struct Process {
  pid_t pid = -1;
  int in_fd = -1;   // write end: the child's standard input
  int out_fd = -1;  // read end: the child's standard output
};

// Starts the program at `path` (no search of $PATH) with `argv` (argv[0]
// included) and `env` (nullptr: this process's environment). Standard error
// is inherited. Asked of the file checkpoint as FileOp::kExec with `argv`,
// so a policy can judge the command and not only the program. Failure reads
// "fork/exec <path>: <errno text>".
Result<Process> StartProcess(std::string_view path, const std::vector<std::string>& argv,
                             const std::vector<std::string>* env = nullptr);
// Waits for the child to end (EINTR retried); gives the raw wait status.
Result<int> WaitProcess(pid_t pid);

// Connects a blocking TCP socket to host:port. Asks the dial checkpoint with
// ("tcp", JoinHostPort(host, port)) first. Each resolved address is tried in
// turn within one overall `timeout` (zero or negative: no limit). Errors:
// "dial tcp 127.0.0.1:1: connect: connection refused",
// "dial tcp 10.0.0.1:80: i/o timeout" (which Is ErrDeadlineExceeded()),
// "dial tcp: lookup nosuch.invalid: no such host".
Result<int> DialTCP(std::string_view host, int port, Duration timeout);

// Connects a Unix-domain socket of `type` (SOCK_STREAM, SOCK_DGRAM or
// SOCK_SEQPACKET, optionally with SOCK_NONBLOCK) to `path` ("@name" for the
// abstract namespace), after asking the dial checkpoint with the network
// "unix", "unixgram" or "unixpacket" and the path. Errors:
// "dial unixgram /x: connect: no such file or directory",
// "dial unix : invalid address" (empty or too long).
Result<int> DialUnix(int type, std::string_view path);

// Sends `data` as one datagram from the unconnected datagram socket `fd` to
// the Unix socket at `path`, after asking the dial checkpoint with
// ("unixgram", path). Errors: "sendto <path>: <errno text>".
Error SendToUnix(int fd, std::string_view data, std::string_view path);

}  // namespace zb::platform
