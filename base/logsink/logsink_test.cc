/*
 * Sends fixed records through Printf and compares the exact lines, counts, errors and stacks that
 * in-memory sinks kept; AppendHeader, String and ParseSeverity are also called directly. A test
 * first installs its own sinks with the Replace...ForTest functions, then logs, then reads back
 * what the sinks stored. The sink lists are shared by the whole process, so the fixture empties
 * them after each test.
 */
#include "base/logsink/logsink.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zb::logsink {
namespace {

using platform::Error;
using platform::NewError;

// A sink that records what it is given.
class MemorySink : public Text {
 public:
  // A negative `count` makes Emit return the line's size; 0 or more is returned as given, so a
  // test can tell whose count won.
  explicit MemorySink(bool enabled = true, Error err = Error(), int count = -1)
      : enabled_(enabled), err_(std::move(err)), count_(count) {}
  WriteResult Emit(const Meta& m, std::string_view line) override {
    lines.emplace_back(line);
    depths.push_back(m.depth);
    return {count_ < 0 ? static_cast<int>(line.size()) : count_, err_};
  }
  bool Enabled(const Meta& m) override {
    asked.push_back(m.severity);
    return enabled_;
  }
  std::vector<std::string> lines;
  std::vector<int> depths;
  std::vector<Severity> asked;

 private:
  bool enabled_;
  Error err_;
  int count_;
};

// Counts how often it is formatted.
struct Counted {
  // Kept outside the object, so that the const String() can count and copies share one total.
  int* calls;
  std::string String() const {
    ++*calls;
    return "counted";
  }
};

class LogSinkTest : public testing::Test {
 protected:
  // The sinks are locals of the test bodies, so the lists must not carry their addresses into the
  // next test.
  void TearDown() override {
    ReplaceTextSinksForTest({});
    ReplaceStructuredSinksForTest({});
  }

  // The fixed UTC instant makes the header predictable: 42 microseconds print as .000042, 4711
  // gets three blanks in its seven-wide column, and the path is cut to x.cc.
  static Meta Record(Severity s) {
    Meta m;
    absl::Time t = absl::FromCivil(absl::CivilSecond(2024, 1, 7, 9, 5, 3), absl::UTCTimeZone()) +
                   absl::Microseconds(42);
    m.time = absl::ToChronoTime(t);
    m.zone = absl::UTCTimeZone();
    m.file = "/src/base/log/x.cc";
    m.line = 12;
    m.severity = s;
    m.thread = 4711;
    return m;
  }
};

TEST_F(LogSinkTest, LineFormat) {
  MemorySink sink;
  ReplaceTextSinksForTest({&sink});
  Meta m = Record(Severity::WARNING);
  auto [n, err] = Printf(&m, "%s", "msg");
  EXPECT_FALSE(err);
  ASSERT_EQ(sink.lines.size(), 1u);
  const std::string want = "W0107 09:05:03.000042    4711 x.cc:12] msg\n";
  EXPECT_EQ(sink.lines[0], want);
  EXPECT_EQ(n, static_cast<int>(want.size()));
  // PrintfArgs adds one before it asks any sink, so the caller's record and the one the sink saw
  // both read 1.
  EXPECT_EQ(m.depth, 1);
  EXPECT_EQ(sink.depths[0], 1);
}

TEST_F(LogSinkTest, HeaderFields) {
  struct Case {
    Severity sev;
    int32_t thread;
    int64_t micros;
    absl::TimeZone zone;
    const char* file;
    int line;
    const char* want;
  };
  // Thread 123456789 keeps 3456789; ten hours behind UTC, 09:05 on the 7th becomes 23:05 on the
  // 6th; "dir/" has nothing after its last slash, so the file name is empty.
  const Case cases[] = {
      // A value of 0 fills the whole column with its pad character.
      {Severity::INFO, 0, 0, absl::UTCTimeZone(), "x.cc", 1,
       "I0107 09:05:03.000000         x.cc:1] "},
      // Only the lowest digits of a value wider than its column.
      {Severity::ERROR, 123456789, 999999, absl::UTCTimeZone(), "a/b/c.h", 7,
       "E0107 09:05:03.999999 3456789 c.h:7] "},
      // The time is shown in the record's own zone.
      {Severity::FATAL, 1, 5, absl::FixedTimeZone(-10 * 3600), "dir/", 0,
       "F0106 23:05:03.000005       1 :0] "},
  };
  for (const auto& c : cases) {
    Meta m = Record(c.sev);
    m.thread = c.thread;
    m.time = absl::ToChronoTime(
        absl::FromCivil(absl::CivilSecond(2024, 1, 7, 9, 5, 3), absl::UTCTimeZone()) +
        absl::Microseconds(c.micros));
    m.zone = c.zone;
    m.file = c.file;
    m.line = c.line;
    std::string out;
    AppendHeader(m, &out);
    EXPECT_EQ(out, c.want);
  }
}

TEST_F(LogSinkTest, LineEnds) {
  MemorySink sink;
  ReplaceTextSinksForTest({&sink});
  const std::string header = "I0107 09:05:03.000042    4711 x.cc:12] ";
  // One record can serve all three calls: only its depth grows, and the header does not print
  // that.
  Meta m = Record(Severity::INFO);
  (void)Printf(&m, "done\n");
  (void)Printf(&m, "");
  (void)Printf(&m, "%v and %q", 3, "a\tb");
  ASSERT_EQ(sink.lines.size(), 3u);
  // A line end is added only where the text lacks one. The empty message still gets its own,
  // because the buffer then ends in the header's trailing space.
  EXPECT_EQ(sink.lines[0], header + "done\n");
  EXPECT_EQ(sink.lines[1], header + "\n");
  EXPECT_EQ(sink.lines[2], header + "3 and \"a\\tb\"\n");
}

TEST_F(LogSinkTest, LongMessageIsCut) {
  MemorySink sink;
  ReplaceTextSinksForTest({&sink});
  Meta m = Record(Severity::INFO);
  const std::string msg(20000, 'x');
  auto [n, err] = Printf(&m, "%s", msg);
  ASSERT_EQ(sink.lines.size(), 1u);
  // The header takes 39 bytes, so 20039 are cut to 14999 and the line end makes 15000; index 14998
  // is the last message byte kept.
  EXPECT_EQ(sink.lines[0].size(), 15000u);
  EXPECT_EQ(sink.lines[0].back(), '\n');
  EXPECT_EQ(sink.lines[0][14998], 'x');
  EXPECT_EQ(n, 15000);
}

TEST_F(LogSinkTest, FailingSinkKeepsTheFirstError) {
  Error first = NewError("disk full");
  MemorySink a(true, first, 3);
  MemorySink off(false);
  MemorySink b(true, NewError("pipe closed"), 10);
  MemorySink c;
  // The counts are 3, 10 and 41 (39 of header, the x, the line end), so the largest comes from the
  // last sink, which the earlier errors do not keep from being called.
  ReplaceTextSinksForTest({&a, &off, &b, &c});
  Meta m = Record(Severity::ERROR);
  auto [n, err] = Printf(&m, "x");
  EXPECT_EQ(err, first);
  EXPECT_EQ(a.lines.size(), 1u);
  EXPECT_EQ(off.lines.size(), 0u);
  EXPECT_EQ(b.lines.size(), 1u);
  EXPECT_EQ(c.lines.size(), 1u);
  EXPECT_EQ(n, static_cast<int>(c.lines[0].size()));
}

TEST_F(LogSinkTest, NothingFormattedWithoutAnEnabledSink) {
  MemorySink off(false);
  ReplaceTextSinksForTest({&off});
  int calls = 0;
  Meta m = Record(Severity::ERROR);
  auto [n, err] = Printf(&m, "%v", Counted{&calls});
  EXPECT_EQ(n, 0);
  EXPECT_FALSE(err);
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(off.asked.size(), 1u);

  // FATAL records are formatted all the same.
  Meta f = Record(Severity::FATAL);
  // `off` still refuses the line, so the count stays 0 although String() ran once.
  auto [fn, ferr] = Printf(&f, "%v", Counted{&calls});
  EXPECT_EQ(fn, 0);
  EXPECT_EQ(calls, 1);
}

TEST_F(LogSinkTest, Severities) {
  EXPECT_EQ(String(Severity::INFO), "INFO");
  EXPECT_EQ(String(Severity::WARNING), "WARNING");
  EXPECT_EQ(String(Severity::ERROR), "ERROR");
  EXPECT_EQ(String(Severity::FATAL), "FATAL");
  EXPECT_EQ(String(static_cast<Severity>(7)), "logsink.Severity(7)");
  EXPECT_EQ(String(static_cast<Severity>(-1)), "logsink.Severity(-1)");
  EXPECT_EQ(platform::Sprintf("%v", Severity::ERROR), "ERROR");

  struct Case {
    const char* text;
    int want;  // -1: error
    const char* err;
  };
  const Case cases[] = {
      {"warning", 1, ""},
      {"Fatal", 3, ""},
      {"INFO", 0, ""},
      {"2", -1, "logsink: invalid severity \"2\""},
      {"warn", -1, "logsink: invalid severity \"WARN\""},
      {"", -1, "logsink: invalid severity \"\""},
      // Unicode simple upper-casing, for the match and the quoted text.
      {"\u0131nfo", 0, ""},  // dotless i
      {"caf\u00e9", -1, "logsink: invalid severity \"CAF\u00c9\""},
      {"\u00ff\u0107\u0142\u017e\u03c2\u044f\u0451", -1,
       "logsink: invalid severity \"\u0178\u0106\u0141\u017d\u03a3\u042f\u0401\""},
      {"\u00df\xff", -1, "logsink: invalid severity \"\u00df\\xff\""},
  };
  for (const auto& c : cases) {
    auto r = ParseSeverity(c.text);
    if (c.want < 0) {
      ASSERT_FALSE(r.ok()) << c.text;
      EXPECT_EQ(r.error().message(), c.err);
    } else {
      ASSERT_TRUE(r.ok()) << c.text;
      EXPECT_EQ(static_cast<int>(*r), c.want);
    }
  }
}

class RecordingStructured : public Structured {
 public:
  WriteResult Printf(const Meta& m, std::string_view format, Args args) override {
    formats.emplace_back(format);
    arg_counts.push_back(args.size());
    stacks.push_back(m.stack);
    return {count, err};
  }
  std::vector<std::string> formats;
  std::vector<size_t> arg_counts;
  std::vector<std::shared_ptr<const stackdump::Stack>> stacks;
  int count = 0;
  Error err;
};

// PrintfArgs finds StackWanter by dynamic_cast, so a sink must inherit it beside Structured to be
// offered a stack.
class StackWanting : public RecordingStructured, public StackWanter {
 public:
  bool WantStack(const Meta&) override { return true; }
};

TEST_F(LogSinkTest, StructuredSinks) {
  RecordingStructured plain;
  plain.count = 99;
  StackWanting wanting;
  wanting.err = NewError("structured failed");
  Error text_err = NewError("text failed");
  MemorySink text(true, text_err, 1);
  ReplaceTextSinksForTest({&text});
  // The order matters: `wanting` runs first and leaves a stack in the record, so `plain` sees null
  // only because PrintfArgs clears it again.
  ReplaceStructuredSinksForTest({&wanting, &plain});

  Meta m = Record(Severity::INFO);
  stackdump::Stack given{"thread 1 [running]:\nf()\n\tpos\n", {1, 2}};
  auto [n, err] = Printf(&m, "a %v %d", given, 5);
  // The largest of 1 (text), 0 (wanting) and 99 (plain).
  EXPECT_EQ(n, 99);
  EXPECT_EQ(err, text_err);  // text sinks first
  ASSERT_EQ(wanting.formats.size(), 1u);
  EXPECT_EQ(wanting.formats[0], "a %v %d");
  EXPECT_EQ(wanting.arg_counts[0], 2u);
  ASSERT_NE(wanting.stacks[0], nullptr);
  // The texts are compared, not the addresses, since the sink receives a shared copy of the
  // argument.
  EXPECT_EQ(wanting.stacks[0]->text, given.text);
  // A sink that does not ask for a stack gets none.
  EXPECT_EQ(plain.stacks[0], nullptr);

  // Without a stack argument one is captured.
  Meta m2 = Record(Severity::INFO);
  (void)Printf(&m2, "b");
  ASSERT_NE(wanting.stacks[1], nullptr);
  EXPECT_NE(wanting.stacks[1]->text.find("[running]:"), std::string::npos);
}

}  // namespace
}  // namespace zb::logsink
