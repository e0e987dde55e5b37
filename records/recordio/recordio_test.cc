/*
 * Checks both writers by comparing the bytes that reach a sink with hand-computed blocks and by
 * reading them back through ReadRecords. ScriptSink stands at the centre: it logs the size of each
 * call and can cut a write short or fail it, which drives the retry, short-write and torn-block
 * cases. CheckedWord0 verifies a header and yields the length used to step to the next block.
 * FakeCompressor does the same for the compressed writer by showing what it was given, and the
 * last test covers the array pools and Buffer directly.
 */
#include "records/recordio/recordio.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <deque>
#include <string>
#include <vector>

#include "base/hash/hash.h"
#include "records/recordio/reader.h"

namespace zb::recordio {
namespace {

using platform::Error;
using platform::NewError;

// A sink that keeps every call and can be told to fail: each scripted step
// accepts at most `accept` bytes and reports `err`.
class ScriptSink : public Sink {
 public:
  struct Step {
    size_t accept;
    Error err;
  };
  SinkResult Write(std::string_view data) override {
    // Logs the bytes offered, not those accepted. Each call uses up one step; once the script is
    // empty, everything is accepted.
    calls.push_back(data.size());
    if (!script.empty()) {
      Step s = script.front();
      script.pop_front();
      size_t n = std::min(s.accept, data.size());
      out.append(data.substr(0, n));
      return {n, s.err};
    }
    out.append(data);
    return {data.size(), Error()};
  }
  std::vector<size_t> calls;
  std::deque<Step> script;
  std::string out;
};

std::string Hex(std::string_view s) {
  static const char* d = "0123456789abcdef";
  std::string h;
  // unsigned char keeps bytes from 0x80 up from becoming negative indexes into d.
  for (unsigned char c : s) {
    if (!h.empty()) h.push_back(' ');
    h.push_back(d[c >> 4]);
    h.push_back(d[c & 15]);
  }
  return h;
}

uint32_t U32(std::string_view s, size_t at) {
  const auto* u = reinterpret_cast<const unsigned char*>(s.data() + at);
  return uint32_t{u[0]} | uint32_t{u[1]} << 8 | uint32_t{u[2]} << 16 | uint32_t{u[3]} << 24;
}

// Checks one block header at `at` against the independent definitions of
// both checks and returns its word 0.
uint32_t CheckedWord0(std::string_view file, size_t at) {
  const uint32_t w = U32(file, at);
  EXPECT_EQ(U32(file, at + 4), hash::HashUInt32To32(w));
  // The length in word 0 picks the bytes to hash. The seed is spelled out, so a change to
  // kPayloadSeed would fail here.
  uint32_t pc = hash::Hash32BytesWithSeed(file.substr(at + 12, w >> 2), 314159265);
  if (pc == 0xFFFFFFFF) pc = 0xFFFFFFFE;
  EXPECT_EQ(U32(file, at + 8), pc);
  return w;
}

std::string Write(const std::vector<std::string>& records) {
  ScriptSink sink;
  auto w = NewWriter(&sink);
  for (const auto& r : records) {
    auto n = w->WriteRecord(r);
    EXPECT_TRUE(n.ok()) << n.error().message();
    EXPECT_EQ(*n, r.size());
  }
  EXPECT_FALSE(w->Flush());
  return sink.out;
}

TEST(RecordWriter, ThreeBytesGiveTheKnownFile) {
  // The payload is the 3 body bytes and the length byte 03, so word 0 is 4 * 4 + 1 = 17, or 0x11:
  // even a single short record makes a type 1 block.
  EXPECT_EQ(Hex(Write({"abc"})), "11 00 00 00 30 32 5f 83 af 07 fb 1a 61 62 63 03");
}

TEST(RecordWriter, PackingTypes) {
  struct Case {
    const char* name;
    std::vector<std::string> records;
    // Expected blocks: (type, payload).
    std::vector<std::pair<int, std::string>> blocks;
  };
  const std::string a10(10, 'a'), b10(10, 'b'), c10(10, 'c'), d11(11, 'd');
  const std::string r255(255, 'x'), r256(256, 'y');
  // The cases sit on the edges of each type: an empty record rules out type 1, 255 is the largest
  // length one byte can hold, and 256 gets a block of its own and splits its neighbours into two
  // blocks.
  const std::vector<Case> cases = {
      {"three of one size", {a10, b10, c10}, {{1, a10 + b10 + c10 + "\x0a"}}},
      {"two sizes", {a10, d11}, {{2, a10 + d11 + "\x0a\x0b"}}},
      {"zero-length only", {"", "", ""}, {{2, std::string(3, '\0')}}},
      {"zero-length among others",
       {a10, "", b10},
       {{2, a10 + b10 + std::string("\x0a\x00\x0a", 3)}}},
      {"255 bytes is packed", {r255}, {{1, r255 + "\xff"}}},
      {"256 bytes stands alone", {r256}, {{0, r256}}},
      {"a large record closes the open block",
       {a10, r256, b10},
       {{1, a10 + "\x0a"}, {0, r256}, {1, b10 + "\x0a"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = Write(c.records);
    size_t at = 0;
    for (const auto& [type, payload] : c.blocks) {
      // Stops before the header is read past the end of a file that came out too short.
      ASSERT_LE(at + 12, file.size());
      const uint32_t w = CheckedWord0(file, at);
      EXPECT_EQ(w & 3, static_cast<uint32_t>(type));
      EXPECT_EQ(w >> 2, payload.size());
      EXPECT_EQ(Hex(file.substr(at + 12, w >> 2)), Hex(payload));
      at += 12 + (w >> 2);
    }
    EXPECT_EQ(at, file.size());
    auto back = ReadRecords(file);
    ASSERT_TRUE(back.ok()) << back.error().message();
    EXPECT_EQ(*back, c.records);
  }
  // Three 10-byte records: word 0 = 31 * 4 + 1.
  EXPECT_EQ(U32(Write({a10, b10, c10}), 0), 125u);
}

TEST(RecordWriter, PackedBlockHoldsAtMost999BodyBytes) {
  // 998 body bytes plus one more byte still fit one block.
  std::vector<std::string> fits = {std::string(255, 'a'), std::string(255, 'b'),
                                   std::string(255, 'c'), std::string(233, 'd'), "e"};
  std::string file = Write(fits);
  // 3 * 255 + 233 + 1 = 999 bodies, which with the 12 header bytes just reach kMaxPackedBlock. The
  // 5 length bytes are not part of that limit.
  EXPECT_EQ(CheckedWord0(file, 0) >> 2, 999u + 5);
  EXPECT_EQ(file.size(), 12u + 999 + 5);

  // With 999 bytes packed, a further 1-byte record opens a second block.
  std::vector<std::string> spill = {std::string(255, 'a'), std::string(255, 'b'),
                                    std::string(255, 'c'), std::string(234, 'd'), "e"};
  file = Write(spill);
  const uint32_t w = CheckedWord0(file, 0);
  EXPECT_EQ(w, (999u + 4) << 2 | 2);
  const size_t second = 12 + (w >> 2);
  // The spilled record is alone in its block: one body byte and one length byte, type 1.
  EXPECT_EQ(CheckedWord0(file, second), 2u << 2 | 1);
  EXPECT_EQ(file.substr(second + 12), "e\x01");
  EXPECT_EQ(*ReadRecords(file), spill);

  // Zero-length records take no body bytes: any number share one block.
  std::vector<std::string> empties(5000, "");
  file = Write(empties);
  // No bodies at all, only 5000 zero length bytes, and type 2 because the common length is 0.
  EXPECT_EQ(CheckedWord0(file, 0), 5000u << 2 | 2);
  EXPECT_EQ(file.size(), 12u + 5000);
}

TEST(RecordWriter, SizeLimit) {
  // A read-only mapping of zero pages stands in for a 1 GiB record without
  // committing memory.
  const size_t max = kMaxRecordSize;
  void* m = mmap(nullptr, max + 1, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(m, MAP_FAILED);
  const std::string_view big(static_cast<const char*>(m), max + 1);

  class CountSink : public Sink {
   public:
    SinkResult Write(std::string_view d) override {
      // Keeps only the first header and a byte count, since storing the output would take a
      // further 1 GiB.
      if (head.empty()) head = std::string(d.substr(0, 12));
      n += d.size();
      return {d.size(), Error()};
    }
    size_t n = 0;
    std::string head;
  } sink;
  auto w = NewWriter(&sink);
  auto r = w->WriteRecord(big);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), ErrRecordTooLarge());
  EXPECT_EQ(r.error().message(), "recordio: record too large (max record size is 1073741823)");
  // The refused record left no header behind, in the sink or in the buffer.
  EXPECT_EQ(sink.n, 0u);
  EXPECT_EQ(w->ApproximateSize(), 0);

  r = w->WriteRecord(big.substr(0, max));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, max);
  EXPECT_FALSE(w->Flush());
  EXPECT_EQ(sink.n, 12 + max);
  // The largest length uses all 30 bits, so word 0 is 0xFFFFFFFC with type 0.
  EXPECT_EQ(U32(sink.head, 0), static_cast<uint32_t>(max << 2));
  munmap(m, max + 1);
}

TEST(RecordWriter, BufferBoundaries) {
  {
    SCOPED_TRACE("600 KiB");
    ScriptSink sink;
    auto w = NewWriter(&sink);
    const std::string rec(600 * 1024, 'r');
    ASSERT_TRUE(w->WriteRecord(rec).ok());
    // The first write holds the 12 header bytes and 524,276 of the 614,400 body bytes. The other
    // 90,124 fit the emptied buffer and wait there for Flush.
    EXPECT_EQ(sink.calls, std::vector<size_t>{524288});
    EXPECT_EQ(w->ApproximateSize(), 524288 + 90124);
    EXPECT_FALSE(w->Flush());
    EXPECT_EQ(sink.calls, (std::vector<size_t>{524288, 90124}));
    EXPECT_EQ(*ReadRecords(sink.out), std::vector<std::string>{rec});
  }
  {
    SCOPED_TRACE("2 MiB");
    ScriptSink sink;
    auto w = NewWriter(&sink);
    const std::string rec(2 * 1024 * 1024, 'r');
    ASSERT_TRUE(w->WriteRecord(rec).ok());
    // After 524,276 body bytes in the first write, 1,572,876 remain. That is more than the buffer
    // holds, so they go out in one direct call and Flush finds nothing to send.
    EXPECT_EQ(sink.calls, (std::vector<size_t>{524288, 1572876}));
    EXPECT_FALSE(w->Flush());
    EXPECT_EQ(sink.calls.size(), 2u);
    EXPECT_EQ(*ReadRecords(sink.out), std::vector<std::string>{rec});
  }
  {
    SCOPED_TRACE("many unpacked records fill the buffer exactly");
    ScriptSink sink;
    auto w = NewWriter(&sink);
    std::vector<std::string> recs;
    // Sizes 256 to 262 are never packed. With headers they make 1,354,995 bytes: two full buffers
    // and a rest of 306,419. Both buffer ends fall inside a body; with fewer than 12 bytes left
    // for a header, the write would go out early and be shorter.
    for (int i = 0; i < 5000; ++i) recs.push_back(std::string(256 + i % 7, char('a' + i % 26)));
    for (const auto& r : recs) ASSERT_TRUE(w->WriteRecord(r).ok());
    ASSERT_FALSE(w->Flush());
    ASSERT_GE(sink.calls.size(), 3u);
    for (size_t i = 0; i + 1 < sink.calls.size(); ++i) EXPECT_EQ(sink.calls[i], 524288u);
    EXPECT_EQ(*ReadRecords(sink.out), recs);
  }
}

TEST(RecordWriter, ApproximateSizeAndEmptyFlush) {
  ScriptSink sink;
  auto w = NewWriter(&sink);
  EXPECT_FALSE(w->Flush());
  EXPECT_TRUE(sink.calls.empty());
  ASSERT_TRUE(w->WriteRecord(std::string(10, 'a')).ok());
  // 12 header bytes, 10 of body and one length byte. Flush moves them from waiting to sent, so the
  // sum stays the same.
  EXPECT_EQ(w->ApproximateSize(), 23);
  EXPECT_FALSE(w->Flush());
  EXPECT_EQ(w->ApproximateSize(), 23);
  EXPECT_EQ(sink.out.size(), 23u);
  EXPECT_FALSE(w->Flush());
  EXPECT_EQ(sink.calls.size(), 1u);
}

TEST(RecordWriter, RefusedBytesAreOfferedAgain) {
  // A failure that tears nothing keeps the writer usable: the bytes the sink
  // did not take are written by the next Flush, and the file is whole.
  ScriptSink sink;
  const Error boom = NewError("disk hiccup");
  sink.script.push_back({5, boom});
  auto w = NewWriter(&sink);
  ASSERT_TRUE(w->WriteRecord("abc").ok());
  ASSERT_TRUE(w->WriteRecord(std::string(300, 'z')).ok());
  EXPECT_EQ(w->Flush(), boom);
  // The long record closed the block of "abc", which makes 16 + 312 = 328 bytes. Five are with the
  // sink and 323 still wait, so the total is unchanged by the failure.
  EXPECT_EQ(w->ApproximateSize(), 12 + 4 + 12 + 300);
  ASSERT_TRUE(w->WriteRecord("def").ok());
  EXPECT_FALSE(w->Flush());
  EXPECT_EQ(*ReadRecords(sink.out),
            (std::vector<std::string>{"abc", std::string(300, 'z'), "def"}));
}

TEST(RecordWriter, SinkThatStopsWithoutErrorGivesTheShortWriteSentinel) {
  // The platform's sentinel, not a look-alike text: callers and the status
  // conversion test it by identity.
  ScriptSink sink;
  // Takes 5 of 16 bytes and reports no error, so the writer itself has to supply one.
  sink.script.push_back({5, Error()});
  auto w = NewWriter(&sink);
  ASSERT_TRUE(w->WriteRecord("abc").ok());
  EXPECT_EQ(w->Flush(), platform::ErrShortWrite());
}

TEST(RecordWriter, BlockTornBySinkFailureIsFinal) {
  const Error boom = NewError("disk full");
  struct Case {
    const char* name;
    size_t record;
    std::vector<ScriptSink::Step> script;
  };
  const std::vector<Case> cases = {
      // The buffer write fails after 100 bytes: the rest cannot be kept.
      {"buffer write fails", 600 * 1024, {{100, boom}}},
      // The buffer goes out, the direct write of the rest stops half-way.
      {"direct write fails", 2 * 1024 * 1024, {{524288, Error()}, {1000000, boom}}},
  };
  // In the first case 524,188 bytes stay in the buffer, which leaves room for 100 while 90,124 are
  // still to come. In the second, 572,876 bytes of the direct write remain, more than the whole
  // buffer holds.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptSink sink;
    for (const auto& s : c.script) sink.script.push_back(s);
    auto w = NewWriter(&sink);
    auto r = w->WriteRecord(std::string(c.record, 'q'));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), boom);
    // Taken after the failure, to show below that later calls return the stored error without
    // reaching the sink.
    const size_t calls = sink.calls.size();
    const size_t written = sink.out.size();
    auto again = w->WriteRecord("x");
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error(), boom);
    EXPECT_FALSE(w->WriteRecord(std::string(300, 'y')).ok());
    EXPECT_EQ(w->Flush(), boom);
    EXPECT_EQ(sink.calls.size(), calls);
    EXPECT_EQ(sink.out.size(), written);
  }

  // A partial failure whose rest still fits into the buffer loses nothing:
  // the call succeeds and the bytes go out with the next write.
  ScriptSink sink;
  // 288 bytes stay behind, leaving room for 524,000, so the rest of 90,124 fits.
  sink.script.push_back({524000, boom});
  auto w = NewWriter(&sink);
  const std::string rec(600 * 1024, 'k');
  ASSERT_TRUE(w->WriteRecord(rec).ok());
  ASSERT_FALSE(w->Flush());
  EXPECT_EQ(*ReadRecords(sink.out), std::vector<std::string>{rec});
}

// ---- compressed writer ----

class FakeCompressor : public Compressor {
 public:
  Result<std::string_view> Compress(Buffer* scratch, std::string_view content) override {
    seen.push_back(std::string(content));
    if (fail) return fail;
    // The writer hands over an empty scratch, so the result is exactly these two bytes whatever
    // the content. The compressor's own header adds nothing to the block, which keeps the expected
    // payload short.
    scratch->Write("CD");
    return scratch->Bytes();
  }
  uint64_t TypeTag() const override { return 7; }
  void WriteCompressedRecordHeader(Buffer*, size_t u, size_t c) override {
    header_args.push_back({u, c});
  }
  std::vector<std::string> seen;
  std::vector<std::pair<size_t, size_t>> header_args;
  Error fail;
};

TEST(CompressedWriter, PadsToTheRecordCount) {
  auto fake = std::make_shared<FakeCompressor>();
  ScriptSink sink;
  // The high minimum keeps all five records in one group until Flush.
  auto w = NewWriter(&sink, {WithCompressor(fake), WithMinSize(1 << 20)});
  for (const char* r : {"a", "bb", "", "ccc", "d"}) ASSERT_TRUE(w->WriteRecord(r).ok());
  EXPECT_TRUE(sink.calls.empty());
  ASSERT_FALSE(w->Flush());
  // Uncompressed content: bodies, five u32 sizes, the count.
  ASSERT_EQ(fake->seen.size(), 1u);
  EXPECT_EQ(Hex(fake->seen[0]), Hex(std::string("abbcccd"
                                                "\x01\0\0\0\x02\0\0\0\0\0\0\0\x03\0\0\0\x01\0\0\0"
                                                "\x05\0\0\0",
                                                7 + 24)));
  // 7 body bytes, 5 * 4 of sizes and 4 for the count are 31: the uncompressed length includes the
  // size list.
  EXPECT_EQ(fake->header_args, (std::vector<std::pair<size_t, size_t>>{{31, 2}}));
  // Tag (1 byte) and data (2 bytes) are 3 bytes: two 'p' bring it to five.
  ASSERT_EQ(sink.out.size(), 12u + 5);
  EXPECT_EQ(CheckedWord0(sink.out, 0), 5u << 2 | 3);
  EXPECT_EQ(sink.out.substr(12),
            "\x07"
            "CDpp");
  EXPECT_EQ(w->ApproximateSize(), 17);
}

TEST(CompressedWriter, SnappyRoundTrip) {
  std::vector<std::string> recs;
  for (int i = 0; i < 200; ++i) recs.push_back(std::string(i * 13 % 700, char('a' + i % 5)));
  // The bodies total 65,500 bytes. With a minimum of 4096 each group but the last holds at least
  // that much, so there can be at most 16 blocks, well under the limit of 50.
  for (int64_t min_size : {int64_t{0}, int64_t{4096}}) {
    SCOPED_TRACE(min_size);
    ScriptSink sink;
    auto w = NewWriter(&sink, {WithCompressor(NewSnappyCompressor()), WithMinSize(min_size)});
    for (const auto& r : recs) ASSERT_TRUE(w->WriteRecord(r).ok());
    ASSERT_FALSE(w->Flush());
    auto blocks = SplitBlocks(sink.out);
    ASSERT_TRUE(blocks.ok()) << blocks.error().message();
    for (const Block& b : *blocks) EXPECT_EQ(b.type, 3);
    // With no minimum every block holds one record.
    if (min_size == 0)
      EXPECT_EQ(blocks->size(), recs.size());
    else
      EXPECT_LT(blocks->size(), recs.size() / 4);
    auto back = ReadRecords(sink.out);
    ASSERT_TRUE(back.ok()) << back.error().message();
    EXPECT_EQ(*back, recs);
  }
}

TEST(CompressedWriter, FailuresOfCompressorAndSink) {
  {
    SCOPED_TRACE("compressor failure is final");
    auto fake = std::make_shared<FakeCompressor>();
    fake->fail = NewError("no luck");
    ScriptSink sink;
    auto w = NewWriter(&sink, {WithCompressor(fake), WithMinSize(100)});
    ASSERT_TRUE(w->WriteRecord("abc").ok());
    EXPECT_EQ(w->Flush(), fake->fail);
    auto r = w->WriteRecord("d");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), fake->fail);
    EXPECT_EQ(w->Flush(), fake->fail);
    EXPECT_TRUE(sink.calls.empty());
    // The later WriteRecord and Flush returned the stored error without calling the compressor
    // again.
    EXPECT_EQ(fake->seen.size(), 1u);
  }
  {
    SCOPED_TRACE("a refused block is offered again without repeating bytes");
    const Error boom = NewError("later");
    ScriptSink sink;
    // Four bytes of the first block are accepted and the rest waits in the writer.
    // WriteRecord("world") sends that rest before it takes the new record, so the two blocks
    // follow each other without a gap or a repeat.
    sink.script.push_back({4, boom});
    auto w = NewWriter(&sink, {WithCompressor(NewSnappyCompressor())});
    ASSERT_TRUE(w->WriteRecord("hello hello hello").ok());
    EXPECT_EQ(w->Flush(), boom);
    ASSERT_TRUE(w->WriteRecord("world").ok());
    ASSERT_FALSE(w->Flush());
    EXPECT_EQ(*ReadRecords(sink.out), (std::vector<std::string>{"hello hello hello", "world"}));
  }
}

TEST(CompressedWriterDeathTest, NegativeMinSize) {
  ScriptSink sink;
  // Both options are needed for this: the minimum is checked only when a compressor is set.
  EXPECT_DEATH(NewWriter(&sink, {WithCompressor(NewSnappyCompressor()), WithMinSize(-1)}),
               "negative minSize");
}

TEST(BufferPools, SizeClasses) {
  struct Case {
    size_t want, cap;
  };
  // Covers the smallest class, both sides of its upper edge, and a request one byte above 2^29,
  // which bypasses the classes and is not rounded up.
  for (Case c : {Case{0, 1024}, Case{1024, 1024}, Case{1025, 2048}, Case{65536, 65536},
                 Case{(size_t{1} << 29) + 1, (size_t{1} << 29) + 1}}) {
    SCOPED_TRACE(c.want);
    std::vector<char> v = pools::Get(c.want);
    EXPECT_EQ(v.size(), 0u);
    EXPECT_EQ(v.capacity(), c.cap);
  }
  // Pooled buffers keep arrays up to 64 KiB across resets and give larger
  // ones back.
  Buffer b;
  b.Write(std::string(3000, 'x'));
  EXPECT_EQ(b.Cap(), 4096u);
  b.Reset();
  EXPECT_TRUE(b.HasArray());
  EXPECT_EQ(b.Len(), 0u);
  b.Write(std::string(70000, 'y'));
  // The kept 4096-byte array is too small for 70,000 bytes, so it is exchanged for one of 2^17.
  // That is above 65,536, so the next Reset gives it back.
  EXPECT_EQ(b.Cap(), 131072u);
  EXPECT_EQ(b.Bytes(), std::string(70000, 'y'));
  b.Reset();
  EXPECT_FALSE(b.HasArray());
  b.Grow(1);  // takes the size it had at its last reset
  EXPECT_EQ(b.Cap(), 131072u);
}

}  // namespace
}  // namespace zb::recordio
