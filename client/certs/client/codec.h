// The record codec the signer protocol travels in.
//
// Requests go to the signer's standard input, answers come from its
// standard output, one message each:
//
//   message = frame(header) frame(body)
//   frame   = length payload        length: 4 bytes, big-endian, at most 16 MiB
//
// A payload is a sequence of self-describing values, each a one-byte tag
// followed by its data:
//
//   'U'  unsigned 64-bit    8 bytes, big-endian
//   'I'  signed 64-bit      8 bytes, big-endian two's complement
//   'B'  bytes (and texts)  4-byte big-endian length, then the bytes
//   'L'  list of bytes      4-byte big-endian count, then that many 'B' values
//   'O'  signer options     a 'B' value naming a registered kind, then the
//                           kind's own values:
//                             "HashOpts": U(hash)
//                             "PSSOpts":  I(salt length) U(hash)
//
// Headers:  request  B(method) U(sequence number)
//           answer   B(method) U(sequence number) B(error text; empty on success)
// Bodies (an answer with an error text has an empty body):
//   "EnterpriseCertSigner.CertificateChain"  request empty   answer L(chain in DER, leaf first)
//   "EnterpriseCertSigner.Public"            request empty   answer B(public key, PKIX DER)
//   "EnterpriseCertSigner.Sign"              request B(digest) O(options)   answer B(signature)
//
// Hash numbers: 0 none, 1 SHA-1, 2 SHA-224, 3 SHA-256, 4 SHA-384, 5 SHA-512.
// The option kinds are registered when the package starts (Init); a kind
// that is not registered can be neither written nor read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.h"

namespace zb::certs::client {

inline constexpr std::string_view kCertificateChainMethod = "EnterpriseCertSigner.CertificateChain";
inline constexpr std::string_view kPublicMethod = "EnterpriseCertSigner.Public";
inline constexpr std::string_view kSignMethod = "EnterpriseCertSigner.Sign";

enum class Hash : uint64_t {
  kNone = 0,
  kSHA1 = 1,
  kSHA224 = 2,
  kSHA256 = 3,
  kSHA384 = 4,
  kSHA512 = 5,
};
// The digest size in bytes; 0 for kNone and unknown numbers.
size_t HashSize(Hash h);

// What a sign request asks for: a plain hash identifier, or RSA-PSS with a
// salt length and a hash.
struct SignerOpts {
  enum class Kind { kHash, kPSS };
  Kind kind = Kind::kHash;
  Hash hash = Hash::kNone;
  int64_t salt_length = 0;  // kPSS only

  static SignerOpts ForHash(Hash h) { return {Kind::kHash, h, 0}; }
  static SignerOpts PSS(int64_t salt_length, Hash h) { return {Kind::kPSS, h, salt_length}; }
  bool operator==(const SignerOpts&) const = default;
};

// Registers the two option kinds with the codec; called by Init.
void RegisterSignerOpts();

inline constexpr size_t kMaxFrame = 16u << 20;

class RecordWriter {
 public:
  void U64(uint64_t v);
  void I64(int64_t v);
  void Bytes(std::string_view b);
  void List(const std::vector<std::string>& items);
  // Fails with `record: kind "x" is not registered` before Init.
  platform::Error Opts(const SignerOpts& o);
  const std::string& payload() const { return out_; }

 private:
  std::string out_;
};

// Reads values in order. Errors: "record: want <tag>, got <tag>",
// "record: truncated", `record: kind "x" is not registered`.
class RecordReader {
 public:
  explicit RecordReader(std::string_view payload) : in_(payload) {}
  platform::Result<uint64_t> U64();
  platform::Result<int64_t> I64();
  platform::Result<std::string> Bytes();
  platform::Result<std::vector<std::string>> List();
  platform::Result<SignerOpts> Opts();
  bool AtEnd() const { return in_.empty(); }

 private:
  platform::Error Tag(char want);
  platform::Result<uint32_t> U32();
  std::string_view in_;
};

// length + payload.
std::string Frame(std::string_view payload);

// Takes one complete frame off the front of `*buffer`: its payload, or
// nullopt when the buffer does not hold a whole frame yet (nothing is
// taken), or the too-large error of ReadFrame.
platform::Result<std::optional<std::string>> TakeFrame(std::string* buffer);
// The size of the frame at `offset` in `buffer` (length included), or 0
// when it is not complete yet; SIZE_MAX when its length is too large.
size_t CompleteFrameSize(std::string_view buffer, size_t offset = 0);

// Reads one frame from `fd`. A clean end before a frame gives ErrEOF, an
// end inside one ErrUnexpectedEOF, an oversized length
// "record: frame of N bytes is too large".
platform::Result<std::string> ReadFrame(int fd);

// Writes all of `data` to `fd`, looping on short writes. A reader that went
// away gives "write |1: broken pipe" and never a SIGPIPE for the process.
platform::Error WriteAll(int fd, std::string_view data);

}  // namespace zb::certs::client
