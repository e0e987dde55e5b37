/*
 * Turns values into tagged big-endian records and back, and moves records through pipes as
 * length-prefixed frames. RecordWriter appends to a string that is passed to Frame and WriteAll;
 * on the way in, ReadFrame or TakeFrame yields a payload that RecordReader consumes from the
 * front, in the order it was written. Lengths are checked against what is there before bytes are
 * taken or memory is reserved. Two process-wide flags gate the option kinds, so RegisterSignerOpts
 * has to run before options are written or read.
 */
#include "client/certs/client/codec.h"

#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>

#include "platform/fmt.h"

namespace zb::certs::client {

using platform::Error;
using platform::Errorf;
using platform::NewError;
using platform::Result;

namespace {

// The two option kinds; written before any thread uses the codec (Init).
std::atomic<bool> g_hash_opts_registered{false};
std::atomic<bool> g_pss_opts_registered{false};

constexpr std::string_view kHashOptsName = "HashOpts";
constexpr std::string_view kPSSOptsName = "PSSOpts";

// Appends the low `bytes` bytes of v, highest first: 258 in four bytes becomes 00 00 01 02.
void PutBE(std::string* out, uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out->push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

uint64_t GetBE(std::string_view in, int bytes) {
  uint64_t v = 0;
  // The cast to unsigned char keeps a byte such as 0xff from being sign-extended and filling the
  // higher bits. The caller must have checked that `in` holds enough bytes.
  for (int i = 0; i < bytes; ++i) v = (v << 8) | static_cast<unsigned char>(in[i]);
  return v;
}

Error Unregistered(std::string_view name) {
  return Errorf("record: kind %q is not registered", name);
}

}  // namespace

size_t HashSize(Hash h) {
  switch (h) {
    case Hash::kSHA1: return 20;
    case Hash::kSHA224: return 28;
    case Hash::kSHA256: return 32;
    case Hash::kSHA384: return 48;
    case Hash::kSHA512: return 64;
    case Hash::kNone: break;
  }
  // A result of 0 means there is no known size.
  return 0;
}

void RegisterSignerOpts() {
  g_hash_opts_registered.store(true);
  g_pss_opts_registered.store(true);
}

void RecordWriter::U64(uint64_t v) {
  out_.push_back('U');
  PutBE(&out_, v, 8);
}

void RecordWriter::I64(int64_t v) {
  out_.push_back('I');
  // The conversion to unsigned keeps the two's complement pattern, so -2 travels as seven ff bytes
  // and fe; RecordReader::I64 converts it back.
  PutBE(&out_, static_cast<uint64_t>(v), 8);
}

void RecordWriter::Bytes(std::string_view b) {
  out_.push_back('B');
  PutBE(&out_, b.size(), 4);
  out_.append(b);
}

void RecordWriter::List(const std::vector<std::string>& items) {
  out_.push_back('L');
  PutBE(&out_, items.size(), 4);
  for (const std::string& s : items) Bytes(s);
}

Error RecordWriter::Opts(const SignerOpts& o) {
  bool pss = o.kind == SignerOpts::Kind::kPSS;
  std::string_view name = pss ? kPSSOptsName : kHashOptsName;
  // Checked before the tag is appended, so a refused kind leaves the payload as it was.
  if (!(pss ? g_pss_opts_registered : g_hash_opts_registered).load()) return Unregistered(name);
  out_.push_back('O');
  Bytes(name);
  // The salt comes before the hash and only for the PSS kind; RecordReader::Opts relies on this
  // order.
  if (pss) I64(o.salt_length);
  U64(static_cast<uint64_t>(o.hash));
  return Error();
}

Error RecordReader::Tag(char want) {
  if (in_.empty()) return NewError("record: truncated");
  char got = in_[0];
  // A wrong tag is not consumed, so the reader still stands at the same value after this error.
  if (got != want)
    return Errorf("record: want %q, got %q", std::string(1, want), std::string(1, got));
  in_.remove_prefix(1);
  return Error();
}

Result<uint32_t> RecordReader::U32() {
  if (in_.size() < 4) return NewError("record: truncated");
  uint32_t v = static_cast<uint32_t>(GetBE(in_, 4));
  in_.remove_prefix(4);
  return v;
}

Result<uint64_t> RecordReader::U64() {
  if (Error e = Tag('U')) return e;
  if (in_.size() < 8) return NewError("record: truncated");
  uint64_t v = GetBE(in_, 8);
  in_.remove_prefix(8);
  return v;
}

Result<int64_t> RecordReader::I64() {
  if (Error e = Tag('I')) return e;
  if (in_.size() < 8) return NewError("record: truncated");
  int64_t v = static_cast<int64_t>(GetBE(in_, 8));
  in_.remove_prefix(8);
  return v;
}

Result<std::string> RecordReader::Bytes() {
  if (Error e = Tag('B')) return e;
  Result<uint32_t> n = U32();
  if (!n.ok()) return n.error();
  // The length comes from the sender, so it is compared with what is left before anything is
  // copied.
  if (in_.size() < *n) return NewError("record: truncated");
  std::string v(in_.substr(0, *n));
  in_.remove_prefix(*n);
  return v;
}

Result<std::vector<std::string>> RecordReader::List() {
  if (Error e = Tag('L')) return e;
  Result<uint32_t> n = U32();
  if (!n.ok()) return n.error();
  // Each item takes at least five bytes; refuse counts the payload cannot hold.
  if (*n > in_.size() / 5) return NewError("record: truncated");
  std::vector<std::string> items;
  items.reserve(*n);
  for (uint32_t i = 0; i < *n; ++i) {
    Result<std::string> b = Bytes();
    if (!b.ok()) return b.error();
    items.push_back(std::move(*b));
  }
  return items;
}

Result<SignerOpts> RecordReader::Opts() {
  if (Error e = Tag('O')) return e;
  Result<std::string> name = Bytes();
  if (!name.ok()) return name.error();
  SignerOpts o;
  // An unregistered PSS kind falls to the next branch, where its name does not match the hash kind
  // either, and so ends in the same error as an unknown name.
  if (*name == kPSSOptsName && g_pss_opts_registered.load()) {
    o.kind = SignerOpts::Kind::kPSS;
    Result<int64_t> salt = I64();
    if (!salt.ok()) return salt.error();
    o.salt_length = *salt;
  } else if (*name != kHashOptsName || !g_hash_opts_registered.load()) {
    return Unregistered(*name);
  }
  Result<uint64_t> h = U64();
  if (!h.ok()) return h.error();
  // An unknown number is kept as it is; HashSize gives 0 for it.
  o.hash = static_cast<Hash>(*h);
  return o;
}

std::string Frame(std::string_view payload) {
  std::string out;
  out.reserve(4 + payload.size());
  PutBE(&out, payload.size(), 4);
  out.append(payload);
  return out;
}

size_t CompleteFrameSize(std::string_view buffer, size_t offset) {
  if (buffer.size() < offset + 4) return 0;
  uint64_t n = GetBE(buffer.substr(offset), 4);
  // Tested before completeness, so an oversized length is reported as soon as its four bytes are
  // in.
  if (n > kMaxFrame) return SIZE_MAX;
  // An empty payload still makes a frame of size 4, so 0 can stand for "not complete yet" without
  // confusion.
  return buffer.size() - offset - 4 >= n ? static_cast<size_t>(4 + n) : 0;
}

Result<std::optional<std::string>> TakeFrame(std::string* buffer) {
  size_t n = CompleteFrameSize(*buffer);
  if (n == SIZE_MAX) return Errorf("record: frame of %d bytes is too large", GetBE(*buffer, 4));
  if (n == 0) return std::optional<std::string>();
  // For Frame("abc") n is 7, and the payload is the 3 bytes after the length. It is copied out
  // before the erase below removes the frame; bytes of a following frame stay in the buffer.
  std::optional<std::string> payload(buffer->substr(4, n - 4));
  buffer->erase(0, n);
  return payload;
}

namespace {

// Reads exactly n bytes; *got tells how many arrived before an end.
Error ReadFull(int fd, char* p, size_t n, size_t* got) {
  *got = 0;
  // A pipe may deliver fewer bytes than asked for, so reading goes on until n have arrived; with n
  // of 0 it returns at once without touching fd.
  while (*got < n) {
    ssize_t r = ::read(fd, p + *got, n - *got);
    if (r < 0) {
      if (errno == EINTR) continue;
      return platform::PathError("read", "|0", errno);
    }
    if (r == 0) return platform::ErrEOF();
    *got += static_cast<size_t>(r);
  }
  return Error();
}

}  // namespace

Result<std::string> ReadFrame(int fd) {
  char len[4];
  size_t got = 0;
  if (Error e = ReadFull(fd, len, 4, &got)) {
    // An end after one to three length bytes cuts a frame in two; only an end with nothing read is
    // a clean one.
    if (e == platform::ErrEOF() && got > 0) return platform::ErrUnexpectedEOF();
    return e;
  }
  uint64_t n = GetBE(std::string_view(len, 4), 4);
  if (n > kMaxFrame) return Errorf("record: frame of %d bytes is too large", n);
  std::string payload(n, '\0');
  if (Error e = ReadFull(fd, payload.data(), n, &got)) {
    // The length has promised a payload, so here an end is unexpected even when no payload byte
    // has arrived.
    return e == platform::ErrEOF() ? platform::ErrUnexpectedEOF() : e;
  }
  return payload;
}

Error WriteAll(int fd, std::string_view data) {
  // Keep a vanished reader from killing the process: SIGPIPE is held back
  // in this thread for the write and a SIGPIPE the write raised is taken
  // off the pending set before the mask is restored.
  sigset_t pipe_set, old_set, pending;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);
  sigpending(&pending);
  // Remembers a SIGPIPE that was already waiting before this write, since that one is not ours to
  // remove.
  bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  Error err;
  while (!data.empty()) {
    ssize_t w = ::write(fd, data.data(), data.size());
    if (w < 0) {
      if (errno == EINTR) continue;
      // Saved at once, because sigtimedwait below may change errno.
      int e = errno;
      if (e == EPIPE && !was_pending) {
        struct timespec zero = {0, 0};
        // The zero timeout makes this a poll: it takes the pending SIGPIPE or returns immediately,
        // and is repeated only when interrupted.
        while (sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
        }
      }
      err = platform::PathError("write", "|1", e);
      break;
    }
    data.remove_prefix(static_cast<size_t>(w));
  }
  // Both the success and the error path come through here, so the caller's signal mask is restored
  // either way.
  pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
  return err;
}

}  // namespace zb::certs::client
