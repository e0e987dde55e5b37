/*
 * Turns records into checked blocks and hands them to a Sink, through one of two writers that
 * NewWriter picks by whether a compressor is set. The plain writer packs small records into an
 * open block (records_, sizes_), moves closed blocks and large records into buf_, and sends buf_
 * when it runs out of room. The compressed writer gathers bodies in a Buffer, compresses the group
 * into a finished block and sends that before it takes more. Bytes a sink refuses stay buffered
 * for a later call, unless a plain block is torn. Buffers draw their arrays from process-wide
 * pools behind one mutex.
 */
#include "records/recordio/recordio.h"

#include <errno.h>
#include <snappy.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <mutex>

#include "base/hash/hash.h"
#include "platform/exit.h"
#include "platform/fmt.h"
#include "platform/init.h"

namespace zb::recordio {
namespace {

// 1024 bytes of 'p', the filler of compressed blocks.
const std::string& PaddingBlock() {
  static const std::string* p = new std::string(1024, 'p');
  return *p;
}

inline void PutU32(char* p, uint32_t v) {
  p[0] = static_cast<char>(v);
  p[1] = static_cast<char>(v >> 8);
  p[2] = static_cast<char>(v >> 16);
  p[3] = static_cast<char>(v >> 24);
}

// Calls the sink with `data` and normalises what it reports: never more than
// it was given, and a short count always carries an error.
SinkResult CallSink(Sink* sink, std::string_view data) {
  SinkResult r = sink->Write(data);
  // Callers erase or skip r.n bytes of what they passed, so a larger count would take them past
  // its end.
  r.n = std::min(r.n, data.size());
  if (r.n < data.size() && !r.err) r.err = platform::ErrShortWrite();
  return r;
}

class FdSink : public Sink {
 public:
  explicit FdSink(int fd) : fd_(fd) {}
  SinkResult Write(std::string_view data) override {
    size_t done = 0;
    while (done < data.size()) {
      ssize_t n = ::write(fd_, data.data() + done, data.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        return {done, platform::Annotate("write", platform::ErrnoError(errno))};
      }
      // A zero return makes no progress and could repeat for ever, so it ends the call as a short
      // write.
      if (n == 0) return {done, platform::ErrShortWrite()};
      done += static_cast<size_t>(n);
    }
    return {done, Error()};
  }

 private:
  int fd_;
};

// ---- plain writer ----

class PlainWriter : public Writer {
 public:
  explicit PlainWriter(Sink* sink) : sink_(sink) {
    records_.reserve(2034);
    // The first 12 bytes of records_ are a standing place for the header, so a packed block is
    // framed without moving its bodies.
    records_.resize(kHeaderSize);
    sizes_.reserve(kMaxPackedBlock);
    buf_.reserve(kMaxBufLen);
  }

  int64_t ApproximateSize() const override {
    int64_t n = nr_ + static_cast<int64_t>(buf_.size());
    // The open block counts as header, bodies and one trailing length byte: a single 10-byte
    // record gives 12 + 10 + 1 = 23. Mixed lengths take one such byte per record once the block
    // closes.
    if (!sizes_.empty()) n += static_cast<int64_t>(records_.size()) + 1;
    return n;
  }

  Error Flush() override {
    if (broken_) return broken_;
    if (Error err = FlushRecords()) return err;
    return WriteBuf();
  }

  Result<size_t> WriteRecord(std::string_view rec) override {
    if (broken_) return broken_;
    const size_t L = rec.size();
    if (L > kMaxRecordSize) return ErrRecordTooLarge();
    if (Packs(L)) {
      Pack(rec);
      return L;
    }
    // Closing the open block first keeps the records in order. A short record that found no room
    // then packs into the fresh block.
    if (!sizes_.empty()) {
      if (Error err = FlushRecords()) return err;
      if (Packs(L)) {
        Pack(rec);
        return L;
      }
    }
    if (FreeRoom() < kHeaderSize) {
      if (Error err = WriteBuf()) return err;
    }
    EncodeHeader(records_.data(), 0, L, PayloadCheck(rec));
    buf_.append(records_.data(), kHeaderSize);
    if (FreeRoom() >= L) {
      buf_.append(rec);
      return L;
    }
    // Fills buf_ to the brim and sends it. With an empty buffer, a 614,400-byte record puts
    // 524,288 - 12 = 524,276 bytes here and leaves a rest of 90,124, which waits in buf_; a rest
    // above 524,288 goes to the sink without being copied.
    const size_t R = FreeRoom();
    buf_.append(rec.data(), R);
    std::string_view rest = rec.substr(R);
    Error err = WriteBuf();
    if (!err && rest.size() > kMaxBufLen) {
      SinkResult r = CallSink(sink_, rest);
      nr_ += static_cast<int64_t>(r.n);
      rest.remove_prefix(r.n);
      err = r.err;
    }
    // If the unsent bytes all fit, a sink error is dropped: they stay in order and the next write
    // offers them again.
    if (rest.size() > FreeRoom()) {
      // The block's header and part of its body are already on their way:
      // writing anything after them would misalign every later block.
      broken_ = err ? err : platform::ErrShortWrite();
      return broken_;
    }
    buf_.append(rest);
    return L;
  }

 private:
  size_t FreeRoom() const { return kMaxBufLen - buf_.size(); }

  // records_ includes the 12 header bytes, which leaves 999 for bodies; empty records use none of
  // that.
  bool Packs(size_t L) const { return L < 256 && records_.size() + L <= kMaxPackedBlock; }

  void Pack(std::string_view rec) {
    records_.append(rec);
    sizes_.push_back(static_cast<char>(rec.size()));
  }

  // Hands all of buf_ to the sink; what it did not accept stays, in order.
  Error WriteBuf() {
    if (buf_.empty()) return Error();
    SinkResult r = CallSink(sink_, buf_);
    nr_ += static_cast<int64_t>(r.n);
    if (r.n == buf_.size()) {
      buf_.clear();
    } else {
      buf_.erase(0, r.n);
    }
    return r.err;
  }

  // Closes the open packed block into buf_.
  Error FlushRecords() {
    if (sizes_.empty()) return Error();
    // Makes room before changing records_, so a failed write leaves the open block intact for
    // another try.
    if (FreeRoom() < sizes_.size() + records_.size()) {
      if (Error err = WriteBuf()) return err;
    }
    const char first = sizes_[0];
    // Length zero is kept out of type 1, whose single trailing byte could not tell how many empty
    // bodies there were. Lengths 10, 10, 10 give type 1 with the byte 0a; 10, 11 give type 2 with
    // 0a 0b.
    const bool common = first != 0 && std::all_of(sizes_.begin(), sizes_.end(),
                                                  [first](char c) { return c == first; });
    int type;
    if (common) {
      records_.push_back(first);
      type = 1;
    } else {
      records_.append(sizes_);
      type = 2;
    }
    std::string_view payload(records_.data() + kHeaderSize, records_.size() - kHeaderSize);
    EncodeHeader(records_.data(), type, payload.size(), PayloadCheck(payload));
    buf_.append(records_);
    records_.resize(kHeaderSize);
    sizes_.clear();
    return Error();
  }

  std::string records_;
  std::string sizes_;
  std::string buf_;
  Sink* sink_;
  int64_t nr_ = 0;
  Error broken_;
};

// ---- compressed writer ----

class CompressedWriter : public Writer {
 public:
  CompressedWriter(Sink* sink, int64_t min_size, std::shared_ptr<Compressor> c)
      : sink_(sink), min_size_(min_size), compressor_(std::move(c)) {}

  int64_t ApproximateSize() const override {
    return written_ + static_cast<int64_t>(record_.Len());
  }

  Result<size_t> WriteRecord(std::string_view rec) override {
    const size_t L = rec.size();
    if (L > kMaxRecordSize) return ErrRecordTooLarge();
    if (compress_err_) return compress_err_;
    // The rest of an earlier block goes out first, so blocks stay in order. The error returns all
    // come before the record is added, so a failed call has not taken it.
    if (Error err = FlushRecord()) return err;
    const size_t B = buf_.Len();
    // Checked before adding, so the record that lifts a group to min_size still belongs to it.
    // With min_size 0 each call closes the group before it, and a block holds one record.
    if (static_cast<int64_t>(B) >= min_size_ || B + L > kMaxRecordSize) {
      if (Error err = Flush()) return err;
    }
    sizes_.push_back(static_cast<uint32_t>(L));
    buf_.Write(rec);
    return L;
  }

  Error Flush() override {
    if (compress_err_) return compress_err_;
    if (Error err = FlushRecord()) return err;
    if (sizes_.empty()) return Error();
    // Reserves the header at offset 0, since FlushRecord has just emptied record_. PackHeader
    // fills it in after the padding, which its length and check cover.
    record_.Write(std::string_view("\0\0\0\0\0\0\0\0\0\0\0\0", kHeaderSize));
    WriteVarint(&record_, compressor_->TypeTag());
    AddRecordSizes();
    const size_t U = buf_.Len();
    Result<std::string_view> compressed = compressor_->Compress(&cbuf_, buf_.Bytes());
    if (!compressed.ok()) {
      cbuf_.Reset();
      record_.Reset();
      // Kept for good: buf_ already ends in the size list, and another try would append it a
      // second time.
      compress_err_ = compressed.error();
      return compress_err_;
    }
    compressor_->WriteCompressedRecordHeader(&record_, U, compressed->size());
    record_.Write(*compressed);
    cbuf_.Reset();
    AddPadding();
    PackHeader();
    buf_.Reset();
    sizes_.clear();
    return FlushRecord();
  }

 private:
  void AddRecordSizes() {
    char w[4];
    for (uint32_t s : sizes_) {
      PutU32(w, s);
      buf_.Write(std::string_view(w, 4));
    }
    PutU32(w, static_cast<uint32_t>(sizes_.size()));
    buf_.Write(std::string_view(w, 4));
  }

  void AddPadding() {
    // Adding 12 offsets the header already in record_, so the payload ends up at least as long as
    // the record count: 3 payload bytes for 5 records get 2 of 'p'.
    int64_t p = static_cast<int64_t>(sizes_.size()) + static_cast<int64_t>(kHeaderSize) -
                static_cast<int64_t>(record_.Len());
    for (; p > 0; p -= 1024) {
      record_.Write(std::string_view(PaddingBlock()).substr(0, std::min<int64_t>(p, 1024)));
    }
  }

  void PackHeader() {
    std::string_view all = record_.Bytes();
    std::string_view payload = all.substr(kHeaderSize);
    char h[kHeaderSize];
    EncodeHeader(h, 3, payload.size(), PayloadCheck(payload));
    std::memcpy(record_.MutableData(), h, kHeaderSize);
  }

  // Hands the finished block to the sink. Bytes the sink accepted leave the
  // buffer, so that a retry never writes them twice.
  Error FlushRecord() {
    if (record_.Len() == 0) return Error();
    SinkResult r = CallSink(sink_, record_.Bytes());
    written_ += static_cast<int64_t>(r.n);
    if (r.n == record_.Len()) {
      record_.Reset();
    } else {
      record_.Consume(r.n);
    }
    return r.err;
  }

  Buffer buf_;
  Buffer record_;
  Buffer cbuf_;
  std::vector<uint32_t> sizes_;
  Sink* sink_;
  int64_t min_size_;
  int64_t written_ = 0;
  std::shared_ptr<Compressor> compressor_;
  Error compress_err_;
};

// ---- snappy ----

class SnappyCompressor : public Compressor {
 public:
  Result<std::string_view> Compress(Buffer* scratch, std::string_view content) override {
    // Snappy needs room for its worst case up front; the surplus is cut off once n is known. The
    // returned view points into scratch and lasts until that is reset or grows.
    char* out = scratch->AppendUninit(snappy::MaxCompressedLength(content.size()));
    size_t n = 0;
    snappy::RawCompress(content.data(), content.size(), out, &n);
    size_t start = static_cast<size_t>(out - scratch->Bytes().data());
    scratch->Truncate(start + n);
    return scratch->Bytes().substr(start, n);
  }
  uint64_t TypeTag() const override { return kSnappyTypeTag; }
  void WriteCompressedRecordHeader(Buffer* block, size_t uncompressed_len,
                                   size_t compressed_len) override {
    WriteVarint(block, uncompressed_len);
    WriteVarint(block, compressed_len);
  }
};

// ---- pools ----

constexpr int kPoolClasses = 20;
constexpr size_t kKeepPerClass = 4;

struct Pools {
  std::mutex mu;
  std::array<std::vector<std::vector<char>>, kPoolClasses> free;
};

Pools& ThePools() {
  static Pools* p = new Pools();
  return *p;
}

}  // namespace

const Error& ErrRecordTooLarge() {
  static const Error* e = new Error(platform::NewError(
      platform::Sprintf("recordio: record too large (max record size is %d)", kMaxRecordSize)));
  return *e;
}

std::unique_ptr<Sink> NewFdSink(int fd) { return std::make_unique<FdSink>(fd); }

std::shared_ptr<Compressor> NewSnappyCompressor() { return std::make_shared<SnappyCompressor>(); }

Option WithMinSize(int64_t min_size) {
  return [min_size](WriterOptions* o) { o->min_size = min_size; };
}

Option WithCompressor(std::shared_ptr<Compressor> c) {
  return [c = std::move(c)](WriterOptions* o) { o->compressor = c; };
}

std::unique_ptr<Writer> NewWriter(Sink* sink, const std::vector<Option>& options) {
  WriterOptions o;
  // Later options override earlier ones. Without a compressor min_size is neither checked nor
  // used.
  for (const Option& opt : options) opt(&o);
  if (!o.compressor) return std::make_unique<PlainWriter>(sink);
  if (o.min_size < 0) platform::Fatal("negative minSize");
  return std::make_unique<CompressedWriter>(sink, o.min_size, std::move(o.compressor));
}

void EncodeHeader(char* block, int type, uint64_t payload_len, uint32_t payload_check) {
  // payload_len must fit in 30 bits and type in 2; 0x3FFFFFFF with type 0 gives 0xFFFFFFFC.
  const uint32_t word0 = (static_cast<uint32_t>(payload_len) << 2) | static_cast<uint32_t>(type);
  PutU32(block, word0);
  PutU32(block + 4, hash::HashUInt32To32(word0));
  PutU32(block + 8, payload_check);
}

uint32_t PayloadCheck(std::string_view payload) {
  uint32_t h = hash::Hash32BytesWithSeed(payload, kPayloadSeed);
  return h == 0xFFFFFFFFu ? 0xFFFFFFFEu : h;
}

size_t WriteVarint(std::string* out, uint64_t v) {
  size_t n = 0;
  // Seven bits go out per byte, lowest first, with the top bit set while more follow: 300 becomes
  // ac 02, and 0 is one zero byte.
  while (v >= 0x80) {
    out->push_back(static_cast<char>((v & 0x7F) | 0x80));
    v >>= 7;
    ++n;
  }
  out->push_back(static_cast<char>(v));
  return n + 1;
}

size_t WriteVarint(Buffer* out, uint64_t v) {
  std::string tmp;
  size_t n = WriteVarint(&tmp, v);
  out->Write(tmp);
  return n;
}

// ---- Buffer ----

Buffer::~Buffer() {
  if (has_array_) pools::Put(std::move(buf_));
}

void Buffer::Grow(size_t n) {
  if (!has_array_) {
    buf_ = pools::Get(std::max(n, last_size_));
    has_array_ = true;
    return;
  }
  if (buf_.capacity() - buf_.size() >= n) return;
  // Up to 2^29 Get rounds to a power of two, so a run of small writes does not copy each time.
  // Pointers and views taken before the move no longer hold.
  std::vector<char> next = pools::Get(buf_.size() + n);
  next.insert(next.end(), buf_.begin(), buf_.end());
  pools::Put(std::move(buf_));
  buf_ = std::move(next);
}

size_t Buffer::Write(std::string_view bytes) {
  Grow(bytes.size());
  buf_.insert(buf_.end(), bytes.begin(), bytes.end());
  return bytes.size();
}

char* Buffer::AppendUninit(size_t n) {
  Grow(n);
  const size_t old = buf_.size();
  buf_.resize(old + n);
  return buf_.data() + old;
}

void Buffer::Truncate(size_t len) {
  if (len < buf_.size()) buf_.resize(len);
}

void Buffer::Consume(size_t n) {
  n = std::min(n, buf_.size());
  buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(n));
}

void Buffer::Reset() {
  last_size_ = buf_.size();
  if (!has_array_) return;
  // A large array goes back to the pool rather than staying tied to one buffer; last_size_ lets
  // the next Grow ask for as much again.
  if (buf_.capacity() > 65536) {
    pools::Put(std::move(buf_));
    buf_ = std::vector<char>();
    has_array_ = false;
  } else {
    buf_.clear();
  }
}

namespace pools {

std::vector<char> Get(size_t n) {
  if (n > (size_t{1} << 29)) {
    std::vector<char> v;
    v.reserve(n);
    return v;
  }
  // 1025 gives bit_width(1024) = 11, so 2048 bytes from class 1; the minus 1 keeps 2048 itself in
  // that class.
  int k = n <= 1024 ? 10 : std::bit_width(n - 1);  // smallest k with 2^k >= n
  int cls = k - 10;
  Pools& p = ThePools();
  {
    std::lock_guard<std::mutex> l(p.mu);
    auto& free = p.free[cls];
    if (!free.empty()) {
      std::vector<char> v = std::move(free.back());
      free.pop_back();
      return v;
    }
  }
  std::vector<char> v;
  v.reserve(size_t{1} << k);
  return v;
}

void Put(std::vector<char> array) {
  array.clear();
  const size_t cap = array.capacity();
  if (cap < 1024 || cap >= (size_t{1} << 30)) return;
  // Rounding down means an array is never too small for its class: capacity 3000 goes to class 1,
  // which serves requests up to 2048. The bounds above keep cls within 0 to 19.
  int cls = std::bit_width(cap) - 1 - 10;  // largest k with 2^k <= cap
  Pools& p = ThePools();
  std::lock_guard<std::mutex> l(p.mu);
  auto& free = p.free[cls];
  if (free.size() < kKeepPerClass) free.push_back(std::move(array));
}

}  // namespace pools

void Init() {
  ZB_INIT_ONCE({
    platform::Init();
    hash::Init();
    ErrRecordTooLarge();
    PaddingBlock();
  });
}

}  // namespace zb::recordio
