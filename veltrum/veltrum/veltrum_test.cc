/*
 * Checks the tag reader down to its exact warning texts, then what a Handle sends on, how its tag
 * set is limited and filtered, and how the criticality is found and its failures logged. The
 * expected tag strings are built with the package's own copyToBuffer, while a few cases spell out
 * raw bytes to pin the encoding itself. Some state is process-wide: the key sets are null except
 * inside KeySetsTest, and CriticalityTest resets the shared log limiter and replaces its clock.
 * Fixtures must undo such changes, since other tests rely on the initial state.
 */
#include "veltrum/veltrum/veltrum.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/detach/detach.h"
#include "platform/context.h"
#include "platform/prototext/codec.h"
#include "testing/logcapture.h"
#include "veltrum/veltrum/veltrum_internal.h"

namespace zb::veltrum {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Writes the pairs unchecked and in the given order, so it can also build duplicates and invalid
// tags.
std::string Enc(std::initializer_list<std::pair<std::string, std::string>> tags) {
  std::string out;
  for (const auto& [k, v] : tags) internal::copyToBuffer(k, v, &out);
  return out;
}

std::string Repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

struct ParseCase {
  std::string in;
  std::vector<Tag> tags;
  // In the order the walk emits them, which puts the warning about empty items last.
  std::vector<std::string> warnings;
};

TEST(ParseTagsString, TagsAndWarnings) {
  const std::string key_reason = " (valid keys are ^[a-zA-Z0-9+*_]+$)";
  const std::string value_reason = " (valid values are non-empty, printable ASCII)";
  // Many literals are cut in pieces because a hex escape takes in every hex digit that follows:
  // "\x02a" in one piece would be a single escape, not 0x02 and the letter a.
  const std::vector<ParseCase> cases = {
      {"", {}, {}},
      {"abc", {}, {R"(veltrum: malformed tracking tags: "abc")"}},
      {"x\x02"
       "a\x03"
       "b",
       {{"a", "b"}},
       {R"(veltrum: malformed tracking tags: "x\x02a\x03b")"}},
      {"\x02"
       "a\x03"
       "b\x02\x02"
       "c\x03"
       "d",
       {{"a", "b"}, {"c", "d"}},
       {R"(veltrum: empty tracking tag in "\x02a\x03b\x02\x02c\x03d")"}},
      {"\x02"
       "a\x03"
       "1\x02",
       {{"a", "1"}},
       {R"(veltrum: empty tracking tag in "\x02a\x031\x02")"}},
      // Empty items: one warning per walk, with their number, after the
      // other warnings of the walk; a long string is quoted cut.
      {"\x02\x02\x02"
       "a\x03"
       "b",
       {{"a", "b"}},
       {R"(veltrum: empty tracking tag in "\x02\x02\x02a\x03b" (2 empty items))"}},
      {"\x02\x02k\x02",
       {},
       {R"(veltrum: skipping invalid tag: "k")",
        R"(veltrum: empty tracking tag in "\x02\x02k\x02" (2 empty items))"}},
      {std::string(8000, '\x02'),
       {},
       {"veltrum: empty tracking tag in \"" + Repeat("\\x02", 64) + "\"... (8000 empty items)"}},
      {std::string(64, '\x02') + "a\x03" + "b",
       {{"a", "b"}},
       {"veltrum: empty tracking tag in \"" + Repeat("\\x02", 64) + "\"... (63 empty items)"}},
      {"\x02k-1\x03v", {}, {R"(veltrum: skipping invalid tag: "k-1\x03v")" + key_reason}},
      {"\x02\x03v", {}, {R"(veltrum: skipping invalid tag: "\x03v")" + key_reason}},
      {"\x02k\x03", {}, {R"(veltrum: skipping invalid tag: "k\x03")" + value_reason}},
      {"\x02k\x03"
       "caf\xc3\xa9",
       {},
       {"veltrum: skipping invalid tag: \"k\\x03caf\xc3\xa9\"" + value_reason}},
      {"\x02k\x03"
       "a\x7f",
       {},
       {R"(veltrum: skipping invalid tag: "k\x03a\x7f")" + value_reason}},
      {"\x02k", {}, {R"(veltrum: skipping invalid tag: "k")"}},
      {"\x02k\x03v\x03w", {}, {R"(veltrum: skipping invalid tag: "k\x03v\x03w")"}},
      {"\x02"
       "a\x03"
       "1\x02"
       "a\x03"
       "2\x02"
       "B+*_9\x03"
       "x y",
       {{"a", "1"}, {"a", "2"}, {"B+*_9", "x y"}},
       {}},
  };
  for (const ParseCase& c : cases) {
    std::vector<std::string> got;
    const std::vector<Tag> tags =
        ParseTagsString(c.in, [&got](std::string_view m) { got.emplace_back(m); });
    EXPECT_EQ(tags, c.tags) << c.in;
    EXPECT_EQ(got, c.warnings) << c.in;
  }
}

// Passes the logging sink explicitly; the captured line carries the prefix W for a warning.
TEST(ParseTagsString, DefaultSinkIsTheWarningLog) {
  testutil::LogCapture logs;
  EXPECT_THAT(ParseTagsString("abc", LogWarning), IsEmpty());
  EXPECT_THAT(logs.Lines(), ElementsAre(R"(W veltrum: malformed tracking tags: "abc")"));
}

// The string holds four 0x02 bytes, one of them starting an empty item, so the count is 4 although
// there are only three tags. The visitor refuses after "b", so "c" is never visited.
TEST(ParseTagsStringCallback, CountsOnceAndStopsWhenVisitSaysSo) {
  const std::string s =
      "junk\x02"
      "a\x03"
      "1\x02\x02"
      "b\x03"
      "2\x02"
      "c\x03"
      "3";
  std::vector<int> counts;
  std::vector<std::string> seen, warnings;
  internal::parseTagsStringCallback(
      s, [&](std::string_view m) { warnings.emplace_back(m); }, [&](int n) { counts.push_back(n); },
      [&](std::string_view k, std::string_view) {
        seen.emplace_back(k);
        return k != "b";
      });
  EXPECT_THAT(counts, ElementsAre(4));
  EXPECT_THAT(seen, ElementsAre("a", "b"));
  // A walk that stops still tells the empty items it went past.
  EXPECT_THAT(
      warnings,
      ElementsAre(R"(veltrum: malformed tracking tags: "junk\x02a\x031\x02\x02b\x032\x02c\x033")",
                  R"(veltrum: empty tracking tag in "junk\x02a\x031\x02\x02b\x032\x02c\x033")"));
}

TEST(Valid, KeyThenValueReason) {
  // An Error converts to true when it holds an error, so false here means the tag is valid.
  EXPECT_FALSE(Valid({"a", "v"}));
  // A space (0x20) and a tilde (0x7e) are the lowest and highest bytes a value may hold.
  EXPECT_FALSE(Valid({"Z+*_0", " ~"}));
  EXPECT_EQ(Valid({"a b", "v"}).message(),
            R"(veltrum: tag ({"a b" "v"}): valid keys are ^[a-zA-Z0-9+*_]+$)");
  // Both parts are invalid, and only the key is reported because it is checked first.
  EXPECT_EQ(Valid({"", ""}).message(),
            R"(veltrum: tag ({"" ""}): valid keys are ^[a-zA-Z0-9+*_]+$)");
  EXPECT_EQ(Valid({"k", "\x01"}).message(),
            R"(veltrum: tag ({"k" "\x01"}): valid values are non-empty, printable ASCII)");
  EXPECT_EQ(Valid({"k", ""}).message(),
            R"(veltrum: tag ({"k" ""}): valid values are non-empty, printable ASCII)");
}

// The fixed caller "C" and method "M" reappear in the criticality warning that a later test
// compares.
Handle Make(std::string originator, std::string tags, std::string rpc_tags,
            std::shared_ptr<const rpc::VeltrumContext> proto = nullptr) {
  return Handle(std::move(originator), "C", "M", "IM", std::move(tags), std::move(rpc_tags),
                std::move(proto));
}

// Compares serialized bytes, which also shows whether an empty field is present. The context must
// not be null, as it is dereferenced here.
std::string Wire(const std::shared_ptr<const rpc::VeltrumContext>& ctx) {
  auto w = prototext::Marshal(*ctx);
  return w.ok() ? *w : "<error>";
}

TEST(Handle, Accessors) {
  Handle h("O", "C", "M", "IM",
           "\x02"
           "a\x03"
           "1",
           "\x02"
           "b\x03"
           "2",
           nullptr);
  EXPECT_EQ(h.Originator(), "O");
  EXPECT_EQ(h.Caller(), "C");
  EXPECT_EQ(h.Method(), "M");
  EXPECT_EQ(h.IncomingMethod(), "IM");
  EXPECT_EQ(h.InternalTagString(),
            "\x02"
            "a\x03"
            "1");
}

TEST(HandleProto, WithoutKeySetsOnlyUnhiddenIncomingTagsTravel) {
  // The expectations below hold only without key sets; a test that installed some and left them in
  // place would break this one.
  ASSERT_EQ(internal::tagKeySets(), nullptr);  // the hook never runs here

  // The own "a" is dropped because no key set allows it, yet it still hides the incoming "a", so
  // only "b" is left.
  auto both = Make("", Enc({{"a", "1"}}), Enc({{"a", "z"}, {"b", "2"}})).Proto();
  ASSERT_NE(both, nullptr);
  // In the protobuf wire format 0x12 opens field 2 as a length-delimited value, and 0x04 is the
  // length of the encoded tag b=2.
  EXPECT_EQ(Wire(both), std::string("\x12\x04\x02"
                                    "b\x03"
                                    "2",
                                    6));

  auto own_only = Make("", Enc({{"a", "1"}}), "").Proto();
  ASSERT_NE(own_only, nullptr);
  EXPECT_TRUE(own_only->has_tracking_tag());
  // A present but empty field: the field byte and length 0. The size is passed explicitly because
  // the literal would otherwise end at its zero byte.
  EXPECT_EQ(Wire(own_only), std::string("\x12\x00", 2));

  EXPECT_EQ(Make("", "", Enc({{"b", "2"}})).Proto(), nullptr);
  EXPECT_EQ(Make("", "", "").Proto(), nullptr);

  auto originator = Make("orig", "", "").Proto();
  ASSERT_NE(originator, nullptr);
  EXPECT_EQ(originator->originator(), "orig");
  // With no tags on either side the tag split is skipped, so the field stays unset rather than
  // empty.
  EXPECT_FALSE(originator->has_tracking_tag());
  EXPECT_FALSE(originator->has_layer_local_tracking_tag());

  // Incoming duplicates all pass; each call builds a new context.
  Handle dup = Make("orig", Enc({{"x", "1"}}), Enc({{"b", "1"}, {"b", "2"}}));
  EXPECT_EQ(dup.Proto()->tracking_tag(), Enc({{"b", "1"}, {"b", "2"}}));
  // Compares pointers, not contents.
  EXPECT_NE(dup.Proto(), dup.Proto());

  // Many own keys hide incoming ones just the same.
  std::string own, incoming;
  // Forty own keys exceed the flat-list limit of 16, so this goes through the hash set. The
  // incoming keys run from k30 to k49; k30 to k39 are hidden and k40 to k49 remain.
  for (int i = 0; i < 40; ++i) internal::copyToBuffer("k" + std::to_string(i), "own", &own);
  for (int i = 30; i < 50; ++i) internal::copyToBuffer("k" + std::to_string(i), "in", &incoming);
  std::string want;
  for (int i = 40; i < 50; ++i) internal::copyToBuffer("k" + std::to_string(i), "in", &want);
  EXPECT_EQ(Make("", own, incoming).Proto()->tracking_tag(), want);
}

TEST(HandleProto, StoredContextIsReturnedItself) {
  auto stored = std::make_shared<rpc::VeltrumContext>();
  stored->set_tracking_tag(Enc({{"a", "1"}}));
  stored->set_layer_local_tracking_tag(Enc({{"l", "2"}}));
  // The incoming tag "b" has no effect here, because a stored context is returned before any tags
  // are combined.
  Handle h = Make("", "", Enc({{"b", "2"}}), stored);
  EXPECT_EQ(h.Proto(), stored);
  // Tags read the stored context's two lists when the handle has no own tags.
  EXPECT_EQ(h.Tags(), (std::vector<Tag>{{"a", "1"}, {"l", "2"}}));
  // Own tags replace the stored lists entirely; the two are not merged.
  EXPECT_EQ(Make("", Enc({{"o", "1"}}), "", stored).Tags(), (std::vector<Tag>{{"o", "1"}}));
}

// Installs key sets built from three made-up metadata entries: "p" may propagate, "l" is
// layer-local and "both" is marked as both.
class KeySetsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    stats_veltrum::TagMetadata p, l, both;
    p.add_allow_propagation_via(stats_veltrum::TagPropagation::RPC);
    l.set_is_layer_local(true);
    both.add_allow_propagation_via(stats_veltrum::TagPropagation::RPC);
    both.set_is_layer_local(true);
    metadata_["p"] = p;
    metadata_["l"] = l;
    metadata_["both"] = both;
    // The second argument is the list of registered keys, empty here; "l" and "both" are given as
    // flag keys instead.
    internal::buildTagSets(metadata_, {}, {"l", "both"});
  }
  // Puts the key sets back to null, the state that the HandleProto and HandleTagSetProto tests
  // expect.
  void TearDown() override { internal::ResetTagKeySetsForTest(); }
  internal::TagMetadataMap metadata_;
};

// "both" lands with the propagating tags only. "d" is in neither set and is dropped, but it still
// hides the incoming "d"; of the incoming tags only "x" has no own counterpart.
TEST_F(KeySetsTest, OwnTagsSplitAndHideIncoming) {
  const std::string own = Enc({{"p", "1"}, {"l", "2"}, {"both", "3"}, {"d", "4"}});
  const std::string incoming = Enc({{"d", "in"}, {"p", "in"}, {"x", "5"}, {"l", "in"}});
  auto [propagating, layer_local] = internal::tagsForPropagation(incoming, own);
  EXPECT_EQ(propagating, Enc({{"p", "1"}, {"both", "3"}, {"x", "5"}}));
  EXPECT_EQ(layer_local, Enc({{"l", "2"}}));

  auto ctx = Make("", own, incoming).Proto();
  EXPECT_EQ(ctx->tracking_tag(), propagating);
  EXPECT_EQ(ctx->layer_local_tracking_tag(), layer_local);
  // Layer-local tags never reach the tag set.
  auto set = Make("", own, incoming).TagSetProto(false);
  ASSERT_TRUE(set.has_value());
  ASSERT_EQ(set->tag_size(), 3);
  // Own tags are written before incoming ones, which puts "x" last.
  EXPECT_EQ(set->tag(2).key(), "x");
}

TEST(HandleTagSetProto, SizeLimitAndPersonalDataFilter) {
  // Two tags of exactly 2048 bytes each fill 4096; a third of 4 bytes is left
  // out, and so is everything after it.
  const std::string v(2045, 'v');
  auto full = Make("", Enc({{"a", v}, {"b", v}, {"c", "d"}}), "").TagSetProto(false);
  EXPECT_FALSE(full.has_value());  // own tags alone do not propagate here
  // The tags are now incoming ones, which need no key set to travel; the originator is there
  // because incoming tags alone give no context.
  full = Make("o", "", Enc({{"a", v}, {"b", v}, {"c", "d"}})).TagSetProto(false);
  ASSERT_TRUE(full.has_value());
  ASSERT_EQ(full->tag_size(), 2);
  EXPECT_EQ(full->tag(1).key(), "b");

  // The first tag takes 1 + 4094 + 2 = 4097 bytes, one over the limit. The walk stops there, so
  // the small "b" is not taken either, and the result is an empty record rather than no record.
  auto too_big = Make("o", "", Enc({{"a", std::string(4094, 'v')}, {"b", "1"}})).TagSetProto(false);
  ASSERT_TRUE(too_big.has_value());
  EXPECT_EQ(too_big->tag_size(), 0);

  EXPECT_FALSE(Make("o", "", "").TagSetProto(false).has_value());

  // Takes a key marked as personal data from the built-in table instead of naming one, so the test
  // needs at least one such entry.
  std::string pii_key;
  for (const auto& [k, m] : internal::tagMetadataByKey()) {
    if (m.contains_pii()) pii_key = k;
  }
  ASSERT_FALSE(pii_key.empty());
  // One tag for each outcome of the filter: a key without metadata, a key with personal data, and
  // "cidc", which is known and passes.
  Handle h = Make("o", "", Enc({{"unknown_key", "1"}, {pii_key, "2"}, {"cidc", "3"}}));
  auto filtered = h.TagSetProto(true);
  ASSERT_TRUE(filtered.has_value());
  ASSERT_EQ(filtered->tag_size(), 1);
  EXPECT_EQ(filtered->tag(0).key(), "cidc");
  EXPECT_EQ(h.TagSetProto(false)->tag_size(), 3);

  // Filtering everything out still gives a record; only the lack of any propagating tag gives
  // none.
  auto all_skipped = Make("o", "", Enc({{"unknown_key", "1"}})).TagSetProto(true);
  ASSERT_TRUE(all_skipped.has_value());
  EXPECT_EQ(all_skipped->tag_size(), 0);
}

class CriticalityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    rate::Sometimes& l = internal::criticalityLogLimiter();
    // The limiter's fields are changed under its own mutex, since the object is shared by the
    // whole process.
    std::lock_guard<std::mutex> g(l.mu);
    // Forgets earlier warnings, so the first failure in each test is logged whatever ran before.
    l.count = 0;
    l.last.reset();
    l.Now = [this] { return now_; };
  }
  void TearDown() override {
    rate::Sometimes& l = internal::criticalityLogLimiter();
    std::lock_guard<std::mutex> g(l.mu);
    // The installed clock captures the fixture, so it has to be removed before the fixture is
    // destroyed.
    l.Now = nullptr;
  }
  rate::Clock::time_point now_{std::chrono::hours(1)};
};

TEST_F(CriticalityTest, SmallestNumberOfTheFirstUsableTag) {
  struct Case {
    std::string tags;
    std::pair<int64_t, bool> want;
  };
  // 2147483647 fails because it equals the parser's mark for nothing found, while 2147483646 is
  // accepted. "1_0" and "0x10" are not base-10 numbers. With 1 and then 0 in separate tags the
  // result is 1, because the minimum is taken within one tag and later tags are not read.
  const std::vector<Case> cases = {
      {Enc({{"cidc", "7?3?x"}}), {3, true}},
      {Enc({{"cidc", "+5"}}), {5, true}},
      {Enc({{"cidc", "-2"}}), {-2, true}},
      {Enc({{"cidc", "?4??9?"}}), {4, true}},
      {Enc({{"cidc", "2147483646"}}), {2147483646, true}},
      {Enc({{"cidc", "-9223372036854775808"}}), {INT64_MIN, true}},
      {Enc({{"cidc", "2147483647"}}), {0, false}},
      {Enc({{"cidc", "1_0"}}), {0, false}},
      {Enc({{"cidc", "0x10"}}), {0, false}},
      {Enc({{"cidc", "x"}, {"cidc", "9"}}), {9, true}},
      {Enc({{"cidc", "1"}, {"cidc", "0"}}), {1, true}},
      {Enc({{"cidcx", "1"}, {"cid", "2"}}), {0, false}},
      {"", {0, false}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Make("", c.tags, "").InternalCriticalityFromTags(), c.want) << c.tags;
  }
}

TEST_F(CriticalityTest, FailureWarnsOncePerMinute) {
  testutil::LogCapture logs;
  Handle bad = Make("", Enc({{"cidc", "x"}}), "");
  EXPECT_EQ(bad.InternalCriticalityFromTags(), std::make_pair(int64_t{0}, false));
  EXPECT_THAT(
      logs.Lines(),
      ElementsAre(R"(W Failed to parse Veltrum criticality value from "x" (caller C, method M))"));
  // At 59 s the limiter still holds back, for the other value "y" too, as it does not distinguish
  // values; one more second completes the interval and the next failure is logged.
  now_ += std::chrono::seconds(59);
  bad.InternalCriticalityFromTags();
  Make("", Enc({{"cidc", "y"}}), "").InternalCriticalityFromTags();
  EXPECT_EQ(logs.Lines().size(), 1u);
  now_ += std::chrono::seconds(1);
  Make("", Enc({{"cidc", "y"}}), "").InternalCriticalityFromTags();
  EXPECT_EQ(logs.Lines().size(), 2u);

  // A key other than cidc is never a failure.
  logs.Clear();
  // An hour is far past the interval, so the limiter would let a warning through and an empty log
  // shows that none was attempted.
  now_ += std::chrono::hours(1);
  Make("", Enc({{"cidcx", "x"}}), "").InternalCriticalityFromTags();
  EXPECT_THAT(logs.Lines(), IsEmpty());
}

TEST(PreserveHandle, DetachedContextSharesTheHandle) {
  auto h = std::make_shared<const Handle>(Make("o", "", ""));
  auto ctx =
      platform::WithValue(platform::Background(), &internal::veltrumContextKey, HandleRef(h));
  // Goes through the detach registry, so the key is carried over only because Init registered
  // preserveHandle for it.
  auto [detached, cleanup] = detach::FromContext(ctx);
  const HandleRef* got = platform::ValueOf(detached, &internal::veltrumContextKey);
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->get(), h.get());
  // Calling an empty std::function would throw, hence the test.
  if (cleanup) cleanup();

  // A value that is not a HandleRef is left behind rather than causing an exception.
  EXPECT_FALSE(internal::preserveHandle(std::any(42)).first.has_value());
  EXPECT_EQ(internal::veltrumContextKey.String(), "contextkey.Key{veltrum}");
}

TEST(Metadata, MapHoldsTheBuiltInTable) {
  const internal::TagMetadataMap& m = internal::tagMetadataByKey();
  // The exact number of distinct keys in the built-in table; it must be updated when keys are
  // added or removed.
  EXPECT_EQ(m.size(), 883u);
  ASSERT_TRUE(m.contains("cidc"));
  EXPECT_TRUE(m.at("cidc").critical());
}

}  // namespace
}  // namespace zb::veltrum
