#include "base/stackdump/stackdump.h"

#include <absl/debugging/symbolize.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "base/stackdump/stackdump_internal.h"
#include "platform/exit.h"

namespace zb::stackdump {

// Frames the tests look for by name. The empty asm after each call keeps the
// compiler from turning it into a tail call, which would drop the frame.
__attribute__((noinline)) Stack StackHelperF() {
  Stack s = Caller(0);
  asm volatile("" ::: "memory");
  return s;
}

__attribute__((noinline)) Stack StackHelperInner() {
  Stack s = Caller(1);
  asm volatile("" ::: "memory");
  return s;
}

__attribute__((noinline)) Stack StackHelperOuter() {
  Stack s = StackHelperInner();
  asm volatile("" ::: "memory");
  return s;
}

__attribute__((noinline)) std::string StackHelperDeep(int n) {
  std::string s = n == 0 ? CallerText(0) : StackHelperDeep(n - 1);
  asm volatile("" ::: "memory");
  return s;
}

namespace {

std::string SecondLine(const std::string& text) {
  size_t a = text.find('\n');
  size_t b = text.find('\n', a + 1);
  return text.substr(a + 1, b - a - 1);
}

std::string SymbolOf(uintptr_t pc) {
  char name[512];
  if (!absl::Symbolize(reinterpret_cast<void*>(pc - 1), name, sizeof name)) return "??";
  return name;
}

TEST(StackDumpTest, CallerStartsAtTheCaller) {
  Stack s = StackHelperF();
  EXPECT_EQ(s.text.rfind("thread ", 0), 0u) << s.text;
  EXPECT_NE(s.text.find(" [running]:\n"), std::string::npos);
  EXPECT_NE(SecondLine(s.text).find("StackHelperF"), std::string::npos) << s.text;
  ASSERT_FALSE(s.pc.empty());
  EXPECT_NE(SymbolOf(s.pc[0]).find("StackHelperF"), std::string::npos);
  EXPECT_EQ(s.String(), s.text);
  // Two lines per frame: the position line is indented.
  size_t a = s.text.find('\n');
  size_t b = s.text.find('\n', a + 1);
  EXPECT_EQ(s.text[b + 1], '\t');
}

TEST(StackDumpTest, PositionLineHasFileLineAndOffset) {
  Stack s = StackHelperF();
  // Line 4 of the text is the position of StackHelperF's frame.
  std::string_view t = s.text;
  for (int i = 0; i < 2; ++i) t.remove_prefix(t.find('\n') + 1);
  std::string pos(t.substr(0, t.find('\n')));
  EXPECT_THAT(pos,
              testing::MatchesRegex("\t.*base/stackdump/stackdump_test\\.cc:1[0-9] \\+0x[0-9a-f]+"))
      << s.text;
}

TEST(StackDumpTest, FramesAsValues) {
  Stack s = StackHelperF();
  std::vector<Frame> frames = Frames(s.pc);
  ASSERT_GE(frames.size(), s.pc.size());
  EXPECT_NE(frames[0].function.find("StackHelperF"), std::string::npos);
  EXPECT_NE(frames[0].file.find("base/stackdump/stackdump_test.cc"), std::string::npos);
  EXPECT_GT(frames[0].line, 0);
  EXPECT_EQ(frames[0].pc, s.pc[0]);
  // Unknown addresses still give one frame each, unnamed.
  std::vector<Frame> unknown = Frames({uintptr_t{16}});
  ASSERT_EQ(unknown.size(), 1u);
  EXPECT_EQ(unknown[0].file, "");
  EXPECT_EQ(unknown[0].pc, 16u);
}

TEST(StackDumpTest, StartUpSymbolisesNothing) {
  // A fresh process: the start-up of the package ran, no stack was printed.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(platform::Exit(internal::Symbolized() ? 1 : 0), testing::ExitedWithCode(0), "");
}

TEST(StackDumpTest, DepthSkipsFrames) {
  Stack s = StackHelperOuter();
  EXPECT_NE(SecondLine(s.text).find("StackHelperOuter"), std::string::npos) << s.text;
  ASSERT_FALSE(s.pc.empty());
  EXPECT_NE(SymbolOf(s.pc[0]).find("StackHelperOuter"), std::string::npos);
}

TEST(StackDumpTest, DeepStackIsWhole) {
  std::string text = StackHelperDeep(200);
  ASSERT_GT(text.size(), 1024u);
  size_t count = 0;
  for (size_t p = 0; (p = text.find("StackHelperDeep", p)) != std::string::npos; ++p) ++count;
  EXPECT_EQ(count, 201u);
  // The text goes on past the recursion to the test itself.
  EXPECT_NE(text.find("DeepStackIsWhole"), std::string::npos);
}

TEST(StackDumpTest, PrinterShowsItselfFirst) {
  EXPECT_EQ(Probe(), 1);
  char buf[64];
  size_t n = PrintStack(buf, sizeof buf);
  EXPECT_EQ(n, sizeof buf);  // cut at the buffer's end
}

TEST(StackDumpTest, Prune) {
  struct Case {
    const char* text;
    int n;
    const char* want;
  };
  const Case cases[] = {
      {"head\nf1\n\tp1\nf2\n\tp2\n", 1, "head\nf2\n\tp2\n"},
      {"head\nf1\n\tp1\nf2\n\tp2\n", 0, "head\nf1\n\tp1\nf2\n\tp2\n"},
      {"head\nf1\n\tp1\nf2\n\tp2\n", 2, "head\n"},
      // More frames than the stack has.
      {"head\nf1\n\tp1\n", 5, "head\n"},
      {"head\nf1\n\tp1", 1, "head\n"},
      // No line end at all.
      {"head", 3, "head"},
      // An empty line ends the dropping; what follows it stays.
      {"head\nf1\n\n\nthread 2:\nf9\n", 3, "head\n\n\nthread 2:\nf9\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(PruneFrames(c.text, c.n), c.want) << c.text;
}

}  // namespace
}  // namespace zb::stackdump
