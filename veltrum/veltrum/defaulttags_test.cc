/*
 * Checks default-tag parsing, flag declarations, the start-up hook, the building of key sets and
 * the layer-local registry. Parsing tests use their own flag objects, but the others touch
 * process-wide state: the flag registry, the installed key sets and the list of registered keys.
 * The start-up test expects no key sets to be installed, so tests that build them go through a
 * fixture that removes them afterwards.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "base/flag/flag.h"
#include "base/zunderby/zunderby.h"
#include "testing/logcapture.h"
#include "veltrum/layerlocal/layerlocal.h"
#include "veltrum/veltrum/veltrum_internal.h"

namespace zb::veltrum {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Reads the tags back through a snapshot; a refused text is reported as a failure, and the tags
// returned are then those held before.
std::vector<Tag> SetAndGet(internal::defaultTagsFlag& f, std::string_view text) {
  platform::Error err = f.Set(text);
  EXPECT_FALSE(err) << text << ": " << err.message();
  return f.Snapshot()->tags;
}

TEST(DefaultTags, ParsesSortsAndKeepsTheLastCidc) {
  struct Case {
    std::string text;
    std::vector<Tag> tags;
  };
  // The rows cover items that are dropped as well as kept. In "|a:1||x|b:c:d|" only a:1 has
  // exactly one colon; the empty items, "x" and "b:c:d" vanish without an error. In
  // "a:1|cidc:5|cidc:7|z:0" the later cidc wins and is sorted into place between a and z.
  const std::vector<Case> cases = {
      {"b:2|a:1", {{"a", "1"}, {"b", "2"}}},
      {"a:1|cidc:5|cidc:7|z:0", {{"a", "1"}, {"cidc", "7"}, {"z", "0"}}},
      {"", {}},
      {"x", {}},
      {"a:b:c", {}},
      {"|a:1||x|b:c:d|", {{"a", "1"}}},
      {":", {{"", ""}}},
      {"k y:", {{"k y", ""}}},
      {"a:1|a:2", {{"a", "1"}, {"a", "2"}}},
  };
  for (const Case& c : cases) {
    internal::defaultTagsFlag f;
    std::vector<Tag> got = SetAndGet(f, c.text);
    if (c.text == "a:1|a:2") {
      // The sort is not stable: equal keys end in no fixed order.
      std::sort(got.begin(), got.end(),
                [](const Tag& x, const Tag& y) { return x.Value < y.Value; });
    }
    EXPECT_EQ(got, c.tags) << c.text;
    // The text comes back exactly as given, dropped items included, because it is stored beside
    // the tags and not rebuilt from them.
    EXPECT_EQ(f.String(), c.text);
    EXPECT_EQ(std::any_cast<std::string>(f.Get()), c.text);
  }
}

TEST(DefaultTags, RefusedItemsKeepThePreviousValue) {
  internal::defaultTagsFlag f;
  ASSERT_FALSE(f.Set("a:1"));
  for (std::string key : {"originator", "caller", "method", "cid", "VeltrumInternal"}) {
    // A valid item comes first on purpose: b:2 has already been parsed when the reserved key is
    // met, and it must not be installed.
    EXPECT_EQ(f.Set("b:2|" + key + ":x").message(),
              "-veltrum_default_tags: tag " + key + " must not be set");
  }
  // Separator bytes would plant further tags once encoded.
  EXPECT_EQ(f.Set(std::string("a:x\x02method\x03y")).message(),
            R"(-veltrum_default_tags: tag "a:x\x02method\x03y" holds a tag separator)");
  // The literal is in two pieces because a hex escape takes every hex digit that follows, so
  // "\x03c" would be read as one escape.
  EXPECT_EQ(f.Set(std::string("cid\x03"
                              "c:1"))
                .message(),
            R"(-veltrum_default_tags: tag "cid\x03c:1" holds a tag separator)");
  // Seven refused calls later, both the text and the tags are still those of the first Set.
  EXPECT_EQ(f.String(), "a:1");
  EXPECT_EQ(f.Snapshot()->tags, (std::vector<Tag>{{"a", "1"}}));
  // Only exact reserved keys are refused.
  EXPECT_FALSE(f.Set("Method:x|methods:y"));
}

TEST(DefaultTags, ValueSwapsWhileReadersRead) {
  internal::defaultTagsFlag f;
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        // Text and tags must come from one snapshot; two separate reads could fall on either side
        // of a Set and disagree without any fault in the flag.
        auto s = f.Snapshot();
        // Text and tags always belong together.
        if (s->val == "a:1|b:2") {
          EXPECT_EQ(s->tags.size(), 2u);
        } else if (s->val == "c:3") {
          EXPECT_EQ(s->tags.size(), 1u);
        }
        (void)f.String();
      }
    });
  }
  // Even rounds set "c:3" with one tag and odd rounds "a:1|b:2" with two, so a mixed-up state
  // would show as a wrong tag count. Before the first round the text is empty and matches neither
  // branch in the readers.
  for (int i = 0; i < 2000; ++i) ASSERT_FALSE(f.Set(i % 2 ? "a:1|b:2" : "c:3"));
  // Must come before the joins, since the readers loop until they see it.
  stop = true;
  for (auto& t : readers) t.join();
}

TEST(Flags, DeclaredWithTheirDefaultsAndHelp) {
  struct Case {
    std::string name, def, usage;
  };
  const std::vector<Case> cases = {
      {"veltrum_replace_tag_if_key_present", "false", "This flag is deprecated; it does nothing."},
      {"veltrum_add_incoming_method_tag", "true",
       "Whether to add IncomingMethod tag, which is different from method in that it is "
       "preserved across client interfaces."},
      {"veltrum_default_tags", "",
       "A set of tags added to all veltrum.Handles.  Has the form K1:V1|K2:V2|..., where Ki is a "
       "tag key and Vi is its value."},
      {"veltrum_default_tags_replace", "true",
       "If true, default tags replace incoming tags with matching tag key rather than appending "
       "values.\n\t\t Note: setting this to true overrides "
       "veltrum_default_tags_insert_if_not_present."},
      {"veltrum_default_tags_insert_if_not_present", "false",
       "If true, each default tag is only inserted if there is no matching tag key in the "
       "incoming tags."},
  };
  for (const Case& c : cases) {
    flag::Flag* f = flag::Lookup(c.name);
    // Fatal, because the lines below dereference the flag.
    ASSERT_NE(f, nullptr) << c.name;
    EXPECT_EQ(f->def_value, c.def) << c.name;
    EXPECT_EQ(f->usage, c.usage) << c.name;
  }
  flag::Flag* layer = flag::Lookup("veltrum_layer_local_tags");
  ASSERT_NE(layer, nullptr);
  EXPECT_EQ(layer->def_value, "");
  // Only the beginning and the end of this help text are compared; the middle may change without
  // failing here.
  EXPECT_THAT(layer->usage,
              ::testing::StartsWith(
                  "List of tag keys to propagate in this binary besides global propagation tags. "
                  "Tags which appear in this list are accepted by this binary from incoming RPC "
                  "and propagate downsteam, but only if they also have is_local_layer metadata "
                  "set. "));
  EXPECT_THAT(layer->usage, ::testing::EndsWith(" This flag only takes effect at initialization."));

  // The flag set reaches the package's own value.
  ASSERT_FALSE(flag::Set("veltrum_default_tags", "q:1"));
  // flag::Set works on the object the registry owns, and defaultTags() returns that same object
  // through the pointer kept at declaration.
  EXPECT_EQ(internal::defaultTags().Snapshot()->tags, (std::vector<Tag>{{"q", "1"}}));
  EXPECT_EQ(flag::Set("veltrum_default_tags", "method:x").message(),
            "-veltrum_default_tags: tag method must not be set");
  // The refused method:x leaves the earlier value visible through the registry as well.
  EXPECT_EQ(flag::Lookup("veltrum_default_tags")->value->String(), "q:1");
}

TEST(Startup, HookIsQueuedAndKeySetsStayAbsent) {
  // Being queued is not enough to build the sets: they stay null until the hook runs.
  EXPECT_EQ(internal::tagKeySets(), nullptr);
  bool queued = false;
  for (const zunderby::InitEntry& e : zunderby::internal::InitQueue()) {
    // Entries are recognised by the source file recorded when they were queued. A substring match
    // allows for a directory prefix in front of the path.
    if (e.caller_file.find("veltrum/veltrum/defaulttags.cc") != std::string::npos) queued = true;
  }
  EXPECT_TRUE(queued);
}

// buildTagSets installs its result for the whole process, so each test here has to clear it for
// the tests that follow.
class BuildTagSetsTest : public ::testing::Test {
 protected:
  void TearDown() override { internal::ResetTagKeySetsForTest(); }
};

TEST_F(BuildTagSetsTest, BuiltInTableGivesThePropagationKeys) {
  testutil::LogCapture logs;
  internal::buildTagSets(internal::tagMetadataByKey(), {}, {});
  const internal::TagKeySets* sets = internal::tagKeySets();
  ASSERT_NE(sets, nullptr);
  // Tied to the built-in metadata table: adding or removing a key that propagates over RPC changes
  // this number.
  EXPECT_EQ(sets->propagation.size(), 793u);
  EXPECT_TRUE(sets->propagation.contains("cidc"));
  EXPECT_TRUE(sets->layer_local.empty());
  // With no registered keys and no flag keys there is nothing to warn about.
  EXPECT_THAT(logs.Lines(), IsEmpty());
}

TEST_F(BuildTagSetsTest, LayerLocalKeysNeedTheMarker) {
  stats_veltrum::TagMetadata queue_only, marked, unmarked, flagged;
  // QUEUE and STORAGE together still do not make "q" a propagation key, so only "f" is expected
  // below.
  queue_only.add_allow_propagation_via(stats_veltrum::TagPropagation::QUEUE);
  queue_only.add_allow_propagation_via(stats_veltrum::TagPropagation::STORAGE);
  marked.set_is_layer_local(true);
  unmarked.set_is_layer_local(false);
  flagged.set_allow_propagation(true);
  internal::TagMetadataMap m{{"q", queue_only}, {"l", marked}, {"u", unmarked}, {"f", flagged}};

  testutil::LogCapture logs;
  // "l" is registered once and then given twice more as a flag key, which is allowed and yields a
  // single entry. "u" has metadata with the marker off and "nometa" has no metadata at all; both
  // end in the same warning.
  internal::buildTagSets(m, {"l"}, {"l", "u", "nometa", "l"});
  const internal::TagKeySets* sets = internal::tagKeySets();
  ASSERT_NE(sets, nullptr);
  EXPECT_THAT(std::vector<std::string>(sets->propagation.begin(), sets->propagation.end()),
              ElementsAre("f"));
  EXPECT_THAT(std::vector<std::string>(sets->layer_local.begin(), sets->layer_local.end()),
              ElementsAre("l"));
  const std::string tail =
      " is registered as layer-local, but does not have the is_layer_local marker set in "
      "tags_metadata.textproto. Skipping.";
  // Warnings follow the order of the joined list, so "u" comes before "nometa".
  EXPECT_THAT(logs.Lines(), ElementsAre("W The tag \"u\"" + tail, "W The tag \"nometa\"" + tail));
}

TEST_F(BuildTagSetsTest, KeyRegisteredTwiceEndsTheProcess) {
  // The call runs in a child process, so its exit does not end the test program. The scan stops at
  // the first repeat it reaches: the second "b" is at index 3, ahead of the second "a" at index 4,
  // so "b" is named.
  EXPECT_EXIT(internal::buildTagSets(internal::tagMetadataByKey(), {"a", "b", "c", "b", "a"}, {}),
              ::testing::ExitedWithCode(1),
              "The tag \"b\" was registered more than once with layerlocal.RegisterTags. Tags "
              "must be registered at most once with layerlocal.RegisterTags.");
}

TEST(LayerLocal, RegistryAndProvider) {
  // Relies on nothing else in this program having registered a key or installed a provider before.
  EXPECT_THAT(layerlocal::RegisteredTags(), IsEmpty());
  layerlocal::RegisterTags({"x", "y"});
  layerlocal::RegisterTags({"z"});
  EXPECT_THAT(layerlocal::RegisteredTags(), ElementsAre("x", "y", "z"));
  // The provider's list stands in for the registered keys and is not added to them.
  layerlocal::SetProvider([] { return std::vector<std::string>{"p"}; });
  EXPECT_THAT(layerlocal::RegisteredTags(), ElementsAre("p"));
  // A null pointer makes an empty std::function, which RegisteredTags treats as no provider. The
  // stored keys were untouched meanwhile, so they reappear in registration order.
  layerlocal::SetProvider(nullptr);
  EXPECT_THAT(layerlocal::RegisteredTags(), ElementsAre("x", "y", "z"));
}

}  // namespace
}  // namespace zb::veltrum
