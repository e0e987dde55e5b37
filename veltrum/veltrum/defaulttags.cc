// The package's flags, the default tags and the start-up hook that builds
// the propagation and layer-local key sets.
#include <algorithm>
#include <optional>

#include <unordered_set>
#include "base/log/log.h"
#include "base/zunderby/zunderby.h"
#include "platform/fmt.h"
#include "veltrum/layerlocal/layerlocal.h"
#include "veltrum/veltrum/veltrum_internal.h"

namespace zb::veltrum::internal {

namespace {

Flags the_flags;
// Not owned here: the flag registry holds the object once DeclareDefaultTagFlags has run. Until
// then this is null.
defaultTagsFlag* default_tags = nullptr;
const absl::flat_hash_set<std::string>* reserved_keys = nullptr;

constexpr char kLayerLocalTagsHelp[] =
    "List of tag keys to propagate in this binary besides global propagation tags. Tags which "
    "appear in this list are accepted by this binary from incoming RPC and propagate downsteam, "
    "but only if they also have is_local_layer metadata set. See go/veltrum-layer-local-tags for "
    "how propagation layers work. This flag only takes effect at initialization.";

constexpr char kDefaultTagsHelp[] =
    "A set of tags added to all veltrum.Handles.  Has the form K1:V1|K2:V2|..., where Ki is a tag "
    "key and Vi is its value.";

constexpr char kDefaultTagsReplaceHelp[] =
    "If true, default tags replace incoming tags with matching tag key rather than appending "
    "values.\n\t\t Note: setting this to true overrides "
    "veltrum_default_tags_insert_if_not_present.";

constexpr char kInsertIfNotPresentHelp[] =
    "If true, each default tag is only inserted if there is no matching tag key in the incoming "
    "tags.";

// True when the text contains byte 0x02 or 0x03, the two bytes that delimit encoded tags.
bool HoldsSeparator(std::string_view s) {
  return s.find_first_of("\x02\x03") != std::string_view::npos;
}

}  // namespace

// Starts with an empty State rather than a null pointer, so readers can dereference a snapshot
// before the first Set.
defaultTagsFlag::defaultTagsFlag() : state_(std::make_shared<const State>()) {}

// The lock covers only the copy of the pointer. A State is const and Set replaces it whole, so a
// snapshot's text and tags always match, and it stays valid after later calls to Set.
std::shared_ptr<const defaultTagsFlag::State> defaultTagsFlag::Snapshot() const {
  std::lock_guard<std::mutex> l(mu_);
  return state_;
}

std::any defaultTagsFlag::Get() const { return Snapshot()->val; }

std::string defaultTagsFlag::String() const { return Snapshot()->val; }

// Parses into local variables and swaps the result in at the end, so each error return leaves the
// earlier value in force. For "b:2|x|a:1" the stored tags are a:1 and b:2, while String still
// gives the full text.
platform::Error defaultTagsFlag::Set(std::string_view text) {
  std::vector<Tag> tags;
  std::optional<Tag> cidc;
  for (std::string_view item : Split(text, '|')) {
    const std::vector<std::string_view> parts = Split(item, ':');
    // An item without exactly one colon is dropped silently: "x" has one part and "a:b:c" has
    // three. An empty key or value is accepted, so ":" yields a tag with both empty.
    if (parts.size() != 2) continue;
    const std::string_view key = parts[0];
    const std::string_view value = parts[1];
    if (reservedTagKeys().contains(View(key))) {
      return platform::Errorf("-veltrum_default_tags: tag %s must not be set", key);
    }
    // Default tags skip the validity rules, so a separator byte would plant
    // further tags (a reserved key among them) once the tags are encoded.
    if (HoldsSeparator(key) || HoldsSeparator(value)) {
      return platform::Errorf("-veltrum_default_tags: tag %q holds a tag separator", item);
    }
    // Only the last cidc item counts: "cidc:5|cidc:7" keeps 7. Other repeated keys are all kept.
    if (key == "cidc") {
      cidc = Tag{std::string(key), std::string(value)};
      continue;
    }
    tags.push_back(Tag{std::string(key), std::string(value)});
  }
  if (cidc) tags.push_back(std::move(*cidc));
  std::sort(tags.begin(), tags.end(), [](const Tag& a, const Tag& b) { return a.Key < b.Key; });
  auto next = std::make_shared<const State>(State{std::string(text), std::move(tags)});
  // Taken only once the new state is complete, so readers never wait for parsing.
  std::lock_guard<std::mutex> l(mu_);
  state_ = std::move(next);
  return platform::Error();
}

defaultTagsFlag& defaultTags() {
  if (default_tags == nullptr) Init();
  return *default_tags;
}

const absl::flat_hash_set<std::string>& reservedTagKeys() {
  if (reserved_keys == nullptr) Init();
  return *reserved_keys;
}

const Flags& flags() { return the_flags; }

// Derives both key sets from the metadata and installs them together at the end. Only the
// registered list must be free of duplicates; keys from the flag may repeat each other or a
// registered key, since the set absorbs them.
void buildTagSets(const TagMetadataMap& metadata, const std::vector<std::string>& registered,
                  const std::vector<std::string>& flag_keys) {
  auto* sets = new TagKeySets();
  for (const auto& [key, m] : metadata) {
    if (m.allow_propagation()) sets->propagation.insert(key);
    for (int via : m.allow_propagation_via()) {
      // RPC is the only route that counts here. A key allowed solely through QUEUE or STORAGE
      // stays out unless allow_propagation is set.
      if (via == stats_veltrum::TagPropagation::RPC) sets->propagation.insert(key);
    }
  }

  // Holds views into the strings of `registered`, which the caller keeps alive and which does not
  // change during the loop.
  std::unordered_set<std::string_view> seen;
  for (const std::string& key : registered) {
    if (!seen.insert(key).second) {
      log::Exitf(
          "The tag %q was registered more than once with layerlocal.RegisterTags. Tags must be "
          "registered at most once with layerlocal.RegisterTags. See go/veltrum-propagating-tags "
          "for how to propagate tags between layers.",
          key);
    }
  }

  std::vector<std::string> joined = registered;
  joined.insert(joined.end(), flag_keys.begin(), flag_keys.end());
  for (const std::string& key : joined) {
    auto it = metadata.find(key);
    // A key needs both a metadata entry and the marker. Failing either gives a warning and the key
    // is left out, but the process goes on.
    if (it != metadata.end() && it->second.is_layer_local()) {
      sets->layer_local.insert(key);
      continue;
    }
    log::Warningf(
        "The tag %q is registered as layer-local, but does not have the is_layer_local marker set "
        "in tags_metadata.textproto. Skipping.",
        key);
  }
  InstallTagKeySets(sets);
}

void DeclareVariableFlags() {
  // Kept for programs that still set it; its value goes nowhere.
  flag::Bool("veltrum_replace_tag_if_key_present", false,
             "This flag is deprecated; it does nothing.");
  the_flags.add_incoming_method_tag = flag::Bool(
      "veltrum_add_incoming_method_tag", true,
      "Whether to add IncomingMethod tag, which is different from method in that it is preserved "
      "across client interfaces.");
  the_flags.layer_local_tags =
      flag::StringList("veltrum_layer_local_tags", {}, kLayerLocalTagsHelp);
}

void DeclareDefaultTagFlags() {
  auto value = std::make_unique<defaultTagsFlag>();
  // The raw pointer must be taken before the move below, which leaves `value` null.
  default_tags = value.get();
  flag::Var(std::move(value), "veltrum_default_tags", kDefaultTagsHelp);
  the_flags.default_tags_replace =
      flag::Bool("veltrum_default_tags_replace", true, kDefaultTagsReplaceHelp);
  the_flags.default_tags_insert_if_not_present =
      flag::Bool("veltrum_default_tags_insert_if_not_present", false, kInsertIfNotPresentHelp);
}

void CreateReservedTagKeys() {
  // "cidc" is not in this set, which is why defaultTagsFlag::Set accepts it and handles it
  // separately.
  reserved_keys = new absl::flat_hash_set<std::string>{"originator", "caller", "method", "cid",
                                                       "VeltrumInternal"};
}

void QueueTagSetHook() {
  // The body runs when the init queue does, not when it is queued, so it sees flag values and
  // registrations made in between. The layer_local_tags pointer must have been set by
  // DeclareVariableFlags before then.
  zunderby::RegisterInit([] {
    buildTagSets(tagMetadataByKey(), layerlocal::RegisteredTags(),
                 the_flags.layer_local_tags->load());
  });
}

}  // namespace zb::veltrum::internal
