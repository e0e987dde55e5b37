// The veltrum package's own state and helpers; tests of the package reach
// them, nothing else does.
#pragma once

#include <any>
#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "absl/functional/function_ref.h"
#include "base/contextkey/contextkey.h"
#include "base/flag/flag.h"
#include "base/rate/rate.h"
#include "stats/veltrum/proto/tag_metadata.pb.h"
#include "veltrum/veltrum/veltrum.h"

namespace zb::veltrum::internal {

// The installed abseil has a string_view of its own; lookups convert.
inline absl::string_view View(std::string_view s) { return absl::string_view(s.data(), s.size()); }

// The parts of `s` between every `sep`; an empty text is one empty part.
inline std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (size_t start = 0;;) {
    const size_t at = s.find(sep, start);
    if (at == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, at - start));
    start = at + 1;
  }
}

// The key of the request's Handle in a context.
extern const contextkey::Key<HandleRef> veltrumContextKey;

// Marks exactly A-Z, a-z, 0-9, '+', '*' and '_'; filled at start-up.
extern std::array<bool, 256> validKeyChars;

const platform::Error& errInvalidKey();    // "valid keys are ^[a-zA-Z0-9+*_]+$"
const platform::Error& errInvalidValue();  // "valid values are non-empty, printable ASCII"

using TagMetadataMap = absl::flat_hash_map<std::string, stats_veltrum::TagMetadata>;
// The built-in metadata by key; built at start-up.
const TagMetadataMap& tagMetadataByKey();

using TagKeySet = absl::flat_hash_set<std::string>;
struct TagKeySets {
  TagKeySet propagation;  // propagationTagKeys
  TagKeySet layer_local;  // layerLocalTagKeys
};
// The key sets of the start-up hook, or null until it has run: every lookup
// then finds nothing.
const TagKeySets* tagKeySets();
// Publishes new key sets (start-up hook and tests).
void InstallTagKeySets(const TagKeySets* sets);
// Forgets the key sets (tests).
void ResetTagKeySetsForTest();

// One limiter for the whole process: the first call, then one per 60 s.
rate::Sometimes& criticalityLogLimiter();

// The most bytes of the string the empty-item warning quotes; a longer
// string is cut there and marked with "..." after the quote.
inline constexpr size_t kEmptyTagQuoteBytes = 64;

// Walks an encoded string: `count`, when given, once before the first tag
// with the number of 0x02 bytes from the first one on; `visit` for every
// valid tag, a false result ending the walk. Empty items give one warning
// per walk, with their number when there are several.
void parseTagsStringCallback(
    std::string_view s, const WarningSink& warn, std::optional<absl::FunctionRef<void(int)>> count,
    absl::FunctionRef<bool(std::string_view key, std::string_view value)> visit);

struct ParsedTag {
  std::string_view key;
  std::string_view value;
  bool ok = false;
};
// Reads one item, the bytes between two 0x02 bytes.
ParsedTag parseTag(std::string_view item, const WarningSink& warn);

// Appends the encoding of one tag.
void copyToBuffer(std::string_view key, std::string_view value, std::string* buf);

// Splits own and incoming tags into the propagating and the layer-local
// string. An own tag hides every incoming tag of its key, also when the own
// tag itself is dropped.
std::pair<std::string, std::string> tagsForPropagation(std::string_view incoming,
                                                       std::string_view own);

// The detach registry's preserve function for veltrumContextKey: the same
// Handle reference, or nothing for a value of another kind.
std::pair<std::any, std::function<void()>> preserveHandle(const std::any& value);

// The value of -veltrum_default_tags: the text as set and the tags parsed
// from it, swapped as one immutable value.
class defaultTagsFlag : public flag::Value {
 public:
  struct State {
    std::string val;
    std::vector<Tag> tags;
  };

  defaultTagsFlag();
  // The text as set (not the parsed list).
  std::any Get() const override;
  // Parses "K1:V1|K2:V2|..."; a reserved key or a tag separator in an item
  // is refused and keeps the previous value.
  platform::Error Set(std::string_view text) override;
  std::string String() const override;

  std::shared_ptr<const State> Snapshot() const;

 private:
  mutable std::mutex mu_;
  std::shared_ptr<const State> state_;
};

// The declared -veltrum_default_tags value.
defaultTagsFlag& defaultTags();

// The keys default tags may not use.
const absl::flat_hash_set<std::string>& reservedTagKeys();

// Builds and installs the propagation and layer-local key sets from the
// metadata, the keys registered with layerlocal and the keys of
// -veltrum_layer_local_tags. A key registered twice ends the process.
void buildTagSets(const TagMetadataMap& metadata, const std::vector<std::string>& registered,
                  const std::vector<std::string>& flag_keys);

// The flags the package declares (null before start-up).
struct Flags {
  std::atomic<bool>* add_incoming_method_tag = nullptr;
  flag::Locked<std::vector<std::string>>* layer_local_tags = nullptr;
  std::atomic<bool>* default_tags_replace = nullptr;
  std::atomic<bool>* default_tags_insert_if_not_present = nullptr;
};
const Flags& flags();

// Start-up steps kept in the file that owns their state.
void DeclareVariableFlags();
void DeclareDefaultTagFlags();
void CreateReservedTagKeys();
void QueueTagSetHook();

}  // namespace zb::veltrum::internal
