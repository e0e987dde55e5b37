// Record files: a byte stream of blocks, each with a 12-byte header that
// holds its payload length and type and two check values, so that a reader
// can find damage block by block.
//
//   auto sink = recordio::NewFdSink(fd);
//   auto w = recordio::NewWriter(sink.get());
//   w->WriteRecord(bytes);   // may stay buffered
//   w->Flush();              // everything reaches the sink
//
// Block layout (every number little-endian):
//   bytes 0-3   word 0: payload length << 2 | type
//   bytes 4-7   HashUInt32To32(word 0)
//   bytes 8-11  Hash32BytesWithSeed(payload, 314159265), 0xFFFFFFFF kept as
//               0xFFFFFFFE
//   bytes 12..  payload
// Types: 0 one record; 1 records of one common length (1-255) followed by
// that length as one byte; 2 records of any length up to 255 followed by one
// length byte per record; 3 a compressed group (varint compressor tag, the
// compressor's header, the compressed data, 'p' padding up to the record
// count). The uncompressed content of a group is the bodies, then each
// length as u32, then the count as u32.
//
// Compressors shipped here: snappy, type tag kSnappyTypeTag (1). Its own
// header is two varints, the uncompressed and the compressed length.
//
// Plain writers never write anything torn: once a sink failure leaves a
// block incomplete, the writer refuses every later call with that failure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/result.h"

namespace zb::recordio {

using platform::Error;
using platform::Result;

inline constexpr size_t kMaxRecordSize = 0x3FFFFFFF;  // 1,073,741,823
inline constexpr uint32_t kPayloadSeed = 314159265;
inline constexpr size_t kHeaderSize = 12;
// Header bytes plus packed bodies of one packed block.
inline constexpr size_t kMaxPackedBlock = 1011;
// The most bytes the plain writer gathers before it hands them on.
inline constexpr size_t kMaxBufLen = 524288;
inline constexpr uint64_t kSnappyTypeTag = 1;

// "recordio: record too large (max record size is 1073741823)"
const Error& ErrRecordTooLarge();

// What a sink's write reports: the bytes it accepted and its error.
struct SinkResult {
  size_t n = 0;
  Error err;
};

// A byte sink: accepts bytes from the front of `data`; a result with fewer
// bytes than given carries an error.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual SinkResult Write(std::string_view data) = 0;
};

// A sink over a file descriptor (not owned); loops over short writes and
// EINTR. Errors read "write: <errno text>".
std::unique_ptr<Sink> NewFdSink(int fd);

// A growing memory buffer; it never fails.
class StringSink : public Sink {
 public:
  SinkResult Write(std::string_view data) override {
    buf_.append(data);
    return {data.size(), Error()};
  }
  const std::string& data() const { return buf_; }
  std::string Take() { return std::move(buf_); }

 private:
  std::string buf_;
};

// The writer every kind of record-file writer offers. Not safe for
// concurrent use.
class Writer {
 public:
  virtual ~Writer() = default;
  // Bytes handed to the sink plus those waiting.
  virtual int64_t ApproximateSize() const = 0;
  // Hands everything gathered so far to the sink.
  virtual Error Flush() = 0;
  // Takes one record; it may stay buffered until a later call or Flush.
  virtual Result<size_t> WriteRecord(std::string_view record) = 0;
};

// A pooled scratch buffer for compressors; see the pools in recordio.cc.
class Buffer {
 public:
  Buffer() = default;
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;
  ~Buffer();

  void Grow(size_t n);
  size_t Write(std::string_view bytes);
  void Reset();
  size_t Len() const { return buf_.size(); }
  std::string_view Bytes() const { return std::string_view(buf_.data(), buf_.size()); }
  char* MutableData() { return buf_.data(); }
  // Grows by n and returns the place of n new bytes at the end, for
  // writing in place; Truncate then gives back what was not used.
  char* AppendUninit(size_t n);
  void Truncate(size_t len);
  // Drops the first n bytes (those a sink accepted).
  void Consume(size_t n);
  bool HasArray() const { return has_array_; }
  size_t Cap() const { return has_array_ ? buf_.capacity() : 0; }

 private:
  std::vector<char> buf_;
  bool has_array_ = false;
  size_t last_size_ = 0;
};

// The process-wide size classes of free byte arrays: class i holds arrays of
// capacity 2^(10+i), i from 0 to 19. Safe for concurrent use.
namespace pools {
std::vector<char> Get(size_t n);
void Put(std::vector<char> array);
}  // namespace pools

class Compressor {
 public:
  virtual ~Compressor() = default;
  // Compresses `content`; the result may live in `scratch` and is copied out
  // before `scratch` is reset.
  virtual Result<std::string_view> Compress(Buffer* scratch, std::string_view content) = 0;
  virtual uint64_t TypeTag() const = 0;
  // Appends the compressor's own header to `block`.
  virtual void WriteCompressedRecordHeader(Buffer* block, size_t uncompressed_len,
                                           size_t compressed_len) = 0;
};

std::shared_ptr<Compressor> NewSnappyCompressor();

struct WriterOptions {
  int64_t min_size = 0;
  std::shared_ptr<Compressor> compressor;
};
using Option = std::function<void(WriterOptions*)>;

// Buffered uncompressed body bytes at which the compressed writer closes a
// block.
Option WithMinSize(int64_t min_size);
Option WithCompressor(std::shared_ptr<Compressor> c);

// A plain writer, or a compressed one when a compressor is given. The sink
// must outlive the writer. A negative minimum size with a compressor is a
// fatal error.
std::unique_ptr<Writer> NewWriter(Sink* sink, const std::vector<Option>& options = {});

// Helpers shared with readers and tests.
// Writes bytes 0-11 of a block at `block`.
void EncodeHeader(char* block, int type, uint64_t payload_len, uint32_t payload_check);
uint32_t PayloadCheck(std::string_view payload);
// Appends a base-128 varint; returns the bytes appended.
size_t WriteVarint(std::string* out, uint64_t v);
size_t WriteVarint(Buffer* out, uint64_t v);

void Init();

}  // namespace zb::recordio
