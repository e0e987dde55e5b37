#include "base/logsink/logsink.h"

#include <algorithm>
#include <charconv>
#include <mutex>
#include <shared_mutex>

#include "base/stackdump/stackdump.h"
#include "platform/fmt.h"
#include "platform/init.h"
#include "platform/strconv.h"

namespace zb::logsink {
namespace {

constexpr const char* kNames[] = {"INFO", "WARNING", "ERROR", "FATAL"};
constexpr char kLetters[] = "IWEF";
// Buffers that grew past this are not kept for reuse.
constexpr size_t kMaxPooledCapacity = 64 * 1024;

// Guards both sink lists. Every record holds it shared from the first
// Enabled to the last Emit, so a sink taken out of the lists is no longer
// reached once the replacement returns (a test's capture is destroyed right
// after). A shared hold costs one uncontended atomic on the logging path; a
// sink that logs from inside Emit takes it again, which the reader-preferring
// lock allows even while a replacement waits.
std::shared_mutex& SinksMu() {
  static auto* mu = new std::shared_mutex;
  return *mu;
}

std::vector<Text*>& TextSinks() {
  static auto* sinks = new std::vector<Text*>;
  return *sinks;
}

std::vector<Structured*>& StructuredSinks() {
  static auto* sinks = new std::vector<Structured*>;
  return *sinks;
}

// Line buffers, per thread so that taking one needs no lock; a sink that logs
// from inside Emit simply takes another.
class BufferPool {
 public:
  std::unique_ptr<std::string> Get() {
    if (free_.empty()) return std::make_unique<std::string>();
    auto b = std::move(free_.back());
    free_.pop_back();
    b->clear();
    return b;
  }
  void Put(std::unique_ptr<std::string> b) {
    if (b->capacity() <= kMaxPooledCapacity && free_.size() < 4) free_.push_back(std::move(b));
  }

 private:
  std::vector<std::unique_ptr<std::string>> free_;
};

thread_local BufferPool pool;

// Writes the lowest `width` decimal digits of `v` right-aligned, padding on
// the left with `pad`; 0 gives only padding.
void AppendDigits(std::string* out, uint32_t v, int width, char pad) {
  char tmp[16];
  int i = width;
  while (i > 0 && v != 0) {
    tmp[--i] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  while (i > 0) tmp[--i] = pad;
  out->append(tmp, static_cast<size_t>(width));
}

void AppendTwo(std::string* out, int v) { AppendDigits(out, static_cast<uint32_t>(v), 2, '0'); }

void Raise(WriteResult* total, const WriteResult& r) {
  total->first = std::max(total->first, r.first);
  if (!total->second && r.second) total->second = r.second;
}

WriteResult EmitText(const Meta& m, std::string_view format, Args args) {
  // Ask first: a record nobody wants is not formatted.
  Text* wanted[16];
  std::vector<Text*> more;
  size_t n = 0;
  for (Text* s : TextSinks()) {
    if (!s->Enabled(m)) continue;
    if (n < std::size(wanted)) {
      wanted[n++] = s;
    } else {
      more.push_back(s);
    }
  }
  if (n == 0 && m.severity != Severity::FATAL) return {0, platform::Error()};

  std::unique_ptr<std::string> buf = pool.Get();
  AppendHeader(m, buf.get());
  buf->append(platform::SprintfFormatArgs(format, args.data(), args.size()));
  if (buf->size() > kMaxLineLen - 1) buf->resize(kMaxLineLen - 1);
  if (buf->empty() || buf->back() != '\n') buf->push_back('\n');

  WriteResult total{0, platform::Error()};
  for (size_t i = 0; i < n; ++i) Raise(&total, wanted[i]->Emit(m, *buf));
  for (Text* s : more) Raise(&total, s->Emit(m, *buf));
  pool.Put(std::move(buf));
  return total;
}

std::shared_ptr<const stackdump::Stack> StackArg(Args args) {
  for (const Arg& a : args) {
    if (platform::FormatArgHolds<stackdump::Stack>(a)) {
      return std::make_shared<const stackdump::Stack>(*static_cast<const stackdump::Stack*>(a.ptr));
    }
  }
  return nullptr;
}

}  // namespace

std::string String(Severity s) {
  int v = static_cast<int>(s);
  if (v >= 0 && v < 4) return kNames[v];
  return "logsink.Severity(" + std::to_string(v) + ")";
}

namespace {

// Unicode simple upper-casing for the scripts a severity name may be typed
// in (Latin, Greek, Cyrillic); other letters stay as they are.
char32_t SimpleUpper(char32_t r) {
  if (r >= 'a' && r <= 'z') return r - 0x20;
  if (r < 0xB5) return r;
  if (r == 0xB5) return 0x39C;  // micro sign
  if ((r >= 0xE0 && r <= 0xFE && r != 0xF7)) return r - 0x20;
  if (r == 0xFF) return 0x178;
  if (r >= 0x100 && r <= 0x17F) {
    if (r == 0x131) return 'I';  // dotless i
    if (r == 0x17F) return 'S';  // long s
    if (r == 0x130 || r == 0x138 || r == 0x149 || r == 0x178) return r;
    // Pairs start on an even code point except in 0139-0148 and 0179-017E.
    const bool odd_upper = (r >= 0x139 && r <= 0x148) || (r >= 0x179 && r <= 0x17E);
    const bool is_lower = odd_upper ? (r % 2 == 0) : (r % 2 == 1);
    return is_lower ? r - 1 : r;
  }
  if (r == 0x3AC) return 0x386;
  if (r >= 0x3AD && r <= 0x3AF) return r - 0x25;
  if (r == 0x3C2) return 0x3A3;  // final sigma
  if (r >= 0x3B1 && r <= 0x3CB) return r - 0x20;
  if (r == 0x3CC) return 0x38C;
  if (r == 0x3CD || r == 0x3CE) return r - 0x3F;
  if (r >= 0x430 && r <= 0x44F) return r - 0x20;
  if (r >= 0x450 && r <= 0x45F) return r - 0x50;
  return r;
}

std::string UpperText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    int width = 1;
    const char32_t r = platform::DecodeRune(text, &width);
    if (width < 1) width = 1;
    const char32_t u = SimpleUpper(r);
    // Bytes that do not change are copied as they are, so an invalid
    // encoding is quoted as it came.
    if (u == r) {
      out.append(text.substr(0, static_cast<size_t>(width)));
    } else {
      platform::AppendRune(&out, u);
    }
    text.remove_prefix(static_cast<size_t>(width));
  }
  return out;
}

}  // namespace

platform::Result<Severity> ParseSeverity(std::string_view text) {
  const std::string upper = UpperText(text);
  for (int i = 0; i < 4; ++i) {
    if (upper == kNames[i]) return static_cast<Severity>(i);
  }
  return platform::NewError("logsink: invalid severity " + platform::Quote(upper));
}

void AddText(Text* sink) {
  std::unique_lock<std::shared_mutex> l(SinksMu());
  TextSinks().push_back(sink);
}
void AddStructured(Structured* sink) {
  std::unique_lock<std::shared_mutex> l(SinksMu());
  StructuredSinks().push_back(sink);
}

std::vector<Text*> ReplaceTextSinksForTest(std::vector<Text*> sinks) {
  std::unique_lock<std::shared_mutex> l(SinksMu());
  std::swap(TextSinks(), sinks);
  return sinks;
}

std::vector<Structured*> ReplaceStructuredSinksForTest(std::vector<Structured*> sinks) {
  std::unique_lock<std::shared_mutex> l(SinksMu());
  std::swap(StructuredSinks(), sinks);
  return sinks;
}

void AppendHeader(const Meta& m, std::string* out) {
  const absl::TimeZone::CivilInfo ci = m.zone.At(absl::FromChrono(m.time));
  const int sev = static_cast<int>(m.severity);
  out->push_back(sev >= 0 && sev < 4 ? kLetters[sev] : '?');
  AppendTwo(out, ci.cs.month());
  AppendTwo(out, ci.cs.day());
  out->push_back(' ');
  AppendTwo(out, ci.cs.hour());
  out->push_back(':');
  AppendTwo(out, ci.cs.minute());
  out->push_back(':');
  AppendTwo(out, ci.cs.second());
  out->push_back('.');
  AppendDigits(out, static_cast<uint32_t>(absl::ToInt64Microseconds(ci.subsecond)), 6, '0');
  out->push_back(' ');
  AppendDigits(out, static_cast<uint32_t>(m.thread), 7, ' ');
  out->push_back(' ');
  std::string_view file = m.file;
  if (size_t slash = file.rfind('/'); slash != std::string_view::npos)
    file.remove_prefix(slash + 1);
  out->append(file);
  out->push_back(':');
  char num[16];
  auto end = std::to_chars(num, num + sizeof num, m.line).ptr;
  out->append(num, static_cast<size_t>(end - num));
  out->append("] ");
}

WriteResult PrintfArgs(Meta* m, std::string_view format, Args args) {
  m->depth++;
  std::shared_lock<std::shared_mutex> l(SinksMu());
  WriteResult total = EmitText(*m, format, args);
  for (Structured* s : StructuredSinks()) {
    auto* wanter = dynamic_cast<StackWanter*>(s);
    if (wanter != nullptr && wanter->WantStack(*m)) {
      if (m->stack == nullptr) m->stack = StackArg(args);
      if (m->stack == nullptr) {
        m->stack = std::make_shared<const stackdump::Stack>(stackdump::Caller(m->depth));
      }
    } else {
      m->stack = nullptr;
    }
    Meta copy = *m;
    Raise(&total, s->Printf(copy, format, args));
  }
  return total;
}

void Init() {
  ZB_INIT_ONCE({
    platform::Init();
    stackdump::Init();
  });
}

}  // namespace zb::logsink
