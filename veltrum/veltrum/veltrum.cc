/*
 * Turns encoded tag strings into tags and back, picks the tags that go on to the next hop, and
 * finds the criticality number of a request. Reading runs through parseTagsStringCallback, which
 * cuts the string at each 0x02 byte and passes the items through parseTag to a visitor; Tags,
 * Proto and the criticality lookup differ in their visitors. The shared state is a key character
 * table, a metadata map and an atomically swapped pair of key sets. Init has to run first: with an
 * unfilled character table every tag is refused as having an invalid key.
 */
#include "veltrum/veltrum/veltrum.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <limits>

#include "absl/container/inlined_vector.h"
#include "base/detach/detach.h"
#include "base/log/log.h"
#include "base/zunderby/zunderby.h"
#include "platform/fmt.h"
#include "platform/init.h"
#include "platform/prototext/codec.h"
#include "platform/strconv.h"
#include "veltrum/builtindata/builtindata.h"
#include "veltrum/layerlocal/layerlocal.h"
#include "veltrum/veltrum/veltrum_internal.h"

namespace zb::veltrum {

namespace internal {

constinit const contextkey::Key<HandleRef> veltrumContextKey("veltrum");
// All false until FillValidKeyChars runs, so ValidKey refuses every key before that.
constinit std::array<bool, 256> validKeyChars{};

namespace {

// Written by LoadTagMetadata during start-up and read without a lock, so readers on other threads
// must start after Init.
const TagMetadataMap* metadata_by_key = nullptr;
// Null means no own tag may travel. The release store in InstallTagKeySets pairs with the acquire
// load in tagKeySets, so a reader that sees the pointer also sees filled sets.
std::atomic<const TagKeySets*> tag_key_sets{nullptr};

template <class... A>
void Warn(const WarningSink& warn, std::string_view format, const A&... args) {
  // The sink is tested before formatting, so an empty sink also saves the cost of building the
  // message.
  if (warn) warn(platform::Sprintf(format, args...));
}

bool ValidKey(std::string_view k) {
  if (k.empty()) return false;
  // The byte must be unsigned: as a signed char, 0x80 and above would give a negative index into
  // the table.
  for (unsigned char c : k) {
    if (!validKeyChars[c]) return false;
  }
  return true;
}

// Printable ASCII only: any control byte and any byte of 0x80 or above (so
// every multi-byte UTF-8 character) is refused.
bool ValidValue(std::string_view v) {
  if (v.empty()) return false;
  for (unsigned char c : v) {
    if (c < 0x20 || c > 0x7e) return false;
  }
  return true;
}

void FillValidKeyChars() {
  // The counter is an int because an unsigned char would wrap from 255 to 0 and never end the
  // loop.
  for (int c = 0; c < 256; ++c) {
    validKeyChars[c] = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                       c == '+' || c == '*' || c == '_';
  }
}

void LoadTagMetadata() {
  auto table = builtindata::TagMetadata();
  // A table that cannot be loaded ends the process.
  if (!table.ok()) log::Fatalf("veltrum: loading the built-in tag metadata: %v", table.error());
  auto* m = new TagMetadataMap();
  m->reserve(table->tag_metadata_size());
  // If the table holds a key twice, the later row replaces the earlier one.
  for (const stats_veltrum::TagMetadata& r : table->tag_metadata()) (*m)[r.key()] = r;
  metadata_by_key = m;
}

}  // namespace

const platform::Error& errInvalidKey() {
  // Kept on the heap and never freed, so the reference stays valid even while other statics are
  // destroyed at exit.
  static const platform::Error* e =
      new platform::Error(platform::NewError("valid keys are ^[a-zA-Z0-9+*_]+$"));
  return *e;
}

const platform::Error& errInvalidValue() {
  static const platform::Error* e =
      new platform::Error(platform::NewError("valid values are non-empty, printable ASCII"));
  return *e;
}

// Gives an empty map before the table is loaded, so callers can search it without a null check.
const TagMetadataMap& tagMetadataByKey() {
  static const TagMetadataMap* empty = new TagMetadataMap();
  return metadata_by_key ? *metadata_by_key : *empty;
}

const TagKeySets* tagKeySets() { return tag_key_sets.load(std::memory_order_acquire); }

// Takes ownership of the sets; they must not be changed afterwards, since readers use them without
// a lock. Null withdraws the current sets without freeing them.
void InstallTagKeySets(const TagKeySets* sets) {
  // A replaced set may still be read by a call in flight. Sets are only
  // built at start-up (and by tests), so every one stays alive.
  static std::mutex* mu = new std::mutex;
  static std::vector<std::unique_ptr<const TagKeySets>>* kept =
      new std::vector<std::unique_ptr<const TagKeySets>>;
  {
    std::lock_guard<std::mutex> l(*mu);
    if (sets != nullptr) kept->emplace_back(sets);
  }
  tag_key_sets.store(sets, std::memory_order_release);
}

void ResetTagKeySetsForTest() { InstallTagKeySets(nullptr); }

rate::Sometimes& criticalityLogLimiter() {
  static rate::Sometimes* limiter = new rate::Sometimes{.Interval = std::chrono::seconds(60)};
  return *limiter;
}

void parseTagsStringCallback(std::string_view s, const WarningSink& warn,
                             std::optional<absl::FunctionRef<void(int)>> count,
                             absl::FunctionRef<bool(std::string_view, std::string_view)> visit) {
  if (s.empty()) return;
  // Bytes before the first 0x02 belong to no tag. They cost a warning, but the tags after them are
  // still read; without any 0x02 nothing is read and the count callback is not called.
  size_t pos = s.find('\x02');
  if (pos == std::string_view::npos) {
    Warn(warn, "veltrum: malformed tracking tags: %q", s);
    return;
  }
  if (pos > 0) Warn(warn, "veltrum: malformed tracking tags: %q", s);
  // An upper bound, since empty and invalid items are counted too: two tags with a doubled 0x02
  // between them count as 3.
  if (count) (*count)(static_cast<int>(std::count(s.begin() + pos, s.end(), '\x02')));
  // Empty items are told once per walk, with a bounded quote: one warning
  // with the whole string per item made a string of 0x02 bytes cost time
  // and log volume quadratic in its length.
  int empty = 0;
  auto tellEmpty = [&] {
    if (empty == 0) return;
    const bool cut = s.size() > kEmptyTagQuoteBytes;
    const std::string counted = empty > 1 ? platform::Sprintf(" (%d empty items)", empty) : "";
    Warn(warn, "veltrum: empty tracking tag in %q%s%s", s.substr(0, kEmptyTagQuoteBytes),
         cut ? "..." : "", counted);
  };
  while (pos < s.size()) {
    const size_t start = pos + 1;
    // After a trailing 0x02, start equals the size of the string. The search then finds nothing,
    // the item is empty and counted as such, and the loop ends.
    size_t next = s.find('\x02', start);
    if (next == std::string_view::npos) next = s.size();
    const std::string_view item = s.substr(start, next - start);
    pos = next;
    if (item.empty()) {
      ++empty;
      continue;
    }
    const ParsedTag t = parseTag(item, warn);
    // The key and value passed on are views into the walked string, so a visitor that keeps them
    // depends on that string staying alive. An early stop still reports the empty items passed so
    // far.
    if (t.ok && !visit(t.key, t.value)) return tellEmpty();
  }
  tellEmpty();
}

ParsedTag parseTag(std::string_view item, const WarningSink& warn) {
  const size_t sep = item.find('\x03');
  if (sep == std::string_view::npos) {
    Warn(warn, "veltrum: skipping invalid tag: %q", item);
    return {};
  }
  const std::string_view key = item.substr(0, sep);
  const std::string_view value = item.substr(sep + 1);
  // ValidValue would refuse a second 0x03 as well; checking here gives the warning without a
  // reason, as for an item with no 0x03.
  if (value.find('\x03') != std::string_view::npos) {
    Warn(warn, "veltrum: skipping invalid tag: %q", item);
    return {};
  }
  // The key is checked first, so an item with both parts invalid is reported with the key reason.
  if (!ValidKey(key)) {
    Warn(warn, "veltrum: skipping invalid tag: %q (%v)", item, errInvalidKey());
    return {};
  }
  if (!ValidValue(value)) {
    Warn(warn, "veltrum: skipping invalid tag: %q (%v)", item, errInvalidValue());
    return {};
  }
  return {key, value, true};
}

// Checks nothing: a 0x02 or 0x03 inside a part would shift the tag boundaries for the reader.
void copyToBuffer(std::string_view key, std::string_view value, std::string* buf) {
  buf->push_back('\x02');
  buf->append(key);
  buf->push_back('\x03');
  buf->append(value);
}

std::pair<std::string, std::string> tagsForPropagation(std::string_view incoming,
                                                       std::string_view own) {
  // Loaded once, so the whole call decides by the same sets even if new ones are installed
  // meanwhile.
  const TagKeySets* sets = tagKeySets();
  std::string propagating;
  propagating.reserve(incoming.size() + own.size());
  std::string layer_local;
  layer_local.reserve(own.size());
  // The usual handful of own keys is searched in a flat list; a long own
  // string gets a hash set, so a long incoming string costs linear time.
  constexpr size_t kFlatLimit = 16;
  absl::InlinedVector<std::string_view, kFlatLimit> seen;
  absl::flat_hash_set<absl::string_view> seen_set;
  const WarningSink warn = LogWarning;
  parseTagsStringCallback(own, warn, std::nullopt, [&](std::string_view k, std::string_view v) {
    // Tested before the layer-local set, so a key in both sets goes into the propagating string
    // only.
    if (sets != nullptr && sets->propagation.contains(View(k))) {
      copyToBuffer(k, v, &propagating);
    } else if (sets != nullptr && sets->layer_local.contains(View(k))) {
      copyToBuffer(k, v, &layer_local);
    }
    // Recorded even when neither set holds the key, because a dropped own tag must still hide
    // incoming ones. The views point into the own string.
    seen.push_back(k);
    return true;
  });
  if (seen.size() > kFlatLimit) {
    for (std::string_view k : seen) seen_set.insert(View(k));
  }
  auto seen_has = [&](std::string_view k) {
    // The hash set is filled only beyond 16 own tags, so an empty one means the flat list is to be
    // searched.
    if (!seen_set.empty()) return seen_set.contains(View(k));
    return std::find(seen.begin(), seen.end(), k) != seen.end();
  };
  parseTagsStringCallback(incoming, warn, std::nullopt,
                          [&](std::string_view k, std::string_view v) {
                            // Incoming tags are not checked against the key sets, and duplicates
                            // among them all pass.
                            if (!seen_has(k)) copyToBuffer(k, v, &propagating);
                            return true;
                          });
  return {std::move(propagating), std::move(layer_local)};
}

std::pair<std::any, std::function<void()>> preserveHandle(const std::any& value) {
  // The pointer form of any_cast gives null for another type instead of throwing. Copying the
  // value then shares the Handle, so there is nothing to clean up.
  if (std::any_cast<HandleRef>(&value) == nullptr) return {};
  return {value, nullptr};
}

}  // namespace internal

using internal::parseTagsStringCallback;

// The message goes in as an argument, so a percent sign in a tag is not read as a format verb.
void LogWarning(std::string_view message) { log::Warningf("%s", message); }

Handle::Handle(std::string originator, std::string caller, std::string method,
               std::string incoming_method, std::string tags, std::string rpc_tags,
               std::shared_ptr<const rpc::VeltrumContext> proto)
    : originator_(std::move(originator)),
      caller_(std::move(caller)),
      method_(std::move(method)),
      incoming_method_(std::move(incoming_method)),
      tags_(std::move(tags)),
      rpc_tags_(std::move(rpc_tags)),
      proto_(std::move(proto)) {}

std::shared_ptr<const rpc::VeltrumContext> Handle::Proto() const {
  if (proto_) return proto_;
  // Incoming tags alone do not produce a context.
  if (originator_.empty() && tags_.empty()) return nullptr;
  auto ctx = std::make_shared<rpc::VeltrumContext>();
  if (!originator_.empty()) ctx->set_originator(originator_);
  if (!rpc_tags_.empty() || !tags_.empty()) {
    auto [propagating, layer_local] = internal::tagsForPropagation(rpc_tags_, tags_);
    // Set even when empty, so the field is present whenever there were tags to consider; the
    // layer-local field is left unset when empty.
    ctx->set_tracking_tag(std::move(propagating));
    if (!layer_local.empty()) ctx->set_layer_local_tracking_tag(std::move(layer_local));
  }
  return ctx;
}

// Walks the tags in order and keeps a prefix of those passing the filter. The result can hold a
// record with no tags, when all are filtered out or the first is too long.
std::optional<stats_veltrum::TagSetProto> Handle::TagSetProto(bool filter_pii) const {
  constexpr size_t kMaxSize = 4096;
  const std::shared_ptr<const rpc::VeltrumContext> ctx = Proto();
  if (!ctx) return std::nullopt;
  const std::vector<Tag> tags = ParseTagsString(ctx->tracking_tag(), WarningSink());
  if (tags.empty()) return std::nullopt;
  stats_veltrum::TagSetProto out;
  out.mutable_tag()->Reserve(static_cast<int>(tags.size()));
  const internal::TagMetadataMap& metadata = internal::tagMetadataByKey();
  size_t size = 0;
  for (const Tag& t : tags) {
    if (filter_pii) {
      auto it = metadata.find(t.Key);
      // Filtered tags are skipped before the size is added up, so they use none of the limit.
      if (it == metadata.end() || it->second.contains_pii()) continue;
    }
    const size_t next = size + t.Key.size() + t.Value.size() + 2;
    // Stops rather than skips, so a smaller tag further on is not taken out of order.
    if (next > kMaxSize) break;
    stats_veltrum::TagSetProto::KeyValue* kv = out.add_tag();
    kv->set_key(t.Key);
    kv->set_value(t.Value);
    size = next;
  }
  return out;
}

// The result may point into `scratch`, which must therefore outlive it. The two stored lists can
// simply be joined because each tag brings its own leading 0x02.
std::string_view Handle::TagSource(std::string* scratch) const {
  if (!tags_.empty()) return tags_;
  if (!proto_) return {};
  *scratch = proto_->tracking_tag();
  scratch->append(proto_->layer_local_tracking_tag());
  return *scratch;
}

std::vector<Tag> Handle::Tags() const {
  std::string scratch;
  return ParseTagsString(TagSource(&scratch), LogWarning);
}

std::pair<int64_t, bool> Handle::InternalCriticalityFromTags() const {
  std::string scratch;
  const std::string_view source = TagSource(&scratch);
  if (source.empty()) return {0, false};
  std::pair<int64_t, bool> result{0, false};
  parseTagsStringCallback(source, LogWarning, std::nullopt,
                          [&](std::string_view k, std::string_view v) {
                            result = criticalityFromTag(k, v);
                            // Goes on to the next tag until one yields a number, so an unusable
                            // "cidc" tag does not hide a later one.
                            return !result.second;
                          });
  return result;
}

// Takes the minimum over the pieces: "7?3?x" gives 3, with "x" skipped as unparsable. The starting
// value 2147483647 doubles as the mark for nothing found, so a piece of that size or larger never
// counts.
std::pair<int64_t, bool> Handle::criticalityFromTag(std::string_view key,
                                                    std::string_view value) const {
  if (key != "cidc") return {0, false};
  constexpr int64_t kNone = std::numeric_limits<int32_t>::max();
  int64_t best = kNone;
  for (std::string_view piece : internal::Split(value, '?')) {
    if (piece.empty()) continue;
    int64_t n = 0;
    if (platform::ParseIntValue(piece, 10, 64, &n)) continue;
    if (n < best) best = n;
  }
  if (best != kNone) return {best, true};
  // Limited for the whole process, not per caller or value, so one bad value can silence the
  // warning for another.
  internal::criticalityLogLimiter().Do([&] {
    log::Warningf("Failed to parse Veltrum criticality value from %q (caller %v, method %v)", value,
                  caller_, method_);
  });
  return {0, false};
}

platform::Error Valid(const Tag& tag) {
  const auto describe = [&tag] {
    return "{" + platform::Quote(tag.Key) + " " + platform::Quote(tag.Value) + "}";
  };
  if (!internal::ValidKey(tag.Key)) {
    return platform::Errorf("veltrum: tag (%s): %v", describe(), internal::errInvalidKey());
  }
  if (!internal::ValidValue(tag.Value)) {
    return platform::Errorf("veltrum: tag (%s): %v", describe(), internal::errInvalidValue());
  }
  return platform::Error();
}

std::vector<Tag> ParseTagsString(std::string_view s, const WarningSink& warn) {
  std::vector<Tag> out;
  parseTagsStringCallback(
      s, warn, [&out](int n) { out.reserve(static_cast<size_t>(n) + 1); },
      [&out](std::string_view k, std::string_view v) {
        out.push_back(Tag{std::string(k), std::string(v)});
        return true;
      });
  return out;
}

const contextkey::Key<HandleRef>& ContextKey() { return internal::veltrumContextKey; }

void Init() {
  // The packages used here are initialised before the steps that rely on them, such as builtindata
  // before LoadTagMetadata and detach before the preserve function is registered.
  ZB_INIT_ONCE({
    flag::Init();
    log::Init();
    zunderby::Init();
    contextkey::Init();
    detach::Init();
    rate::Init();
    prototext::Init();
    builtindata::Init();
    layerlocal::Init();

    // The context key is a constant; its creation is step one.
    internal::DeclareVariableFlags();
    internal::LoadTagMetadata();
    (void)internal::errInvalidKey();
    (void)internal::errInvalidValue();
    internal::CreateReservedTagKeys();
    internal::QueueTagSetHook();
    internal::FillValidKeyChars();
    detach::RegisterPreserveFunc(static_cast<const void*>(&internal::veltrumContextKey),
                                 internal::preserveHandle);
    internal::DeclareDefaultTagFlags();
  });
}

}  // namespace zb::veltrum
