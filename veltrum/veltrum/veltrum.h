// The request-tagging context of one request (the Handle) and the
// tracking-tag encoding its tags travel in.
//
// Encoding: each tag is the byte 0x02, the key, the byte 0x03 and the value;
// tags follow one another with no count, length or terminator, so two
// encoded strings written one after the other hold both lists. Valid keys
// and values never hold 0x02 or 0x03, so nothing is escaped: the writer
// trusts its input and the reader checks it.
//
//   auto h = std::make_shared<const veltrum::Handle>(
//       "", caller, method, method, "\x02" "cidc" "\x03" "3", incoming, nullptr);
//   auto [criticality, found] = h->InternalCriticalityFromTags();
//   std::shared_ptr<const ::rpc::VeltrumContext> wire = h->Proto();
//
// Handles are immutable and shared: every call and detached context that
// reaches one sees the same object.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/contextkey/contextkey.h"
#include "net/rpc/veltrum-context.pb.h"
#include "platform/error.h"
#include "stats/veltrum/proto/tag_set.pb.h"

namespace zb::veltrum {

// One tag; both parts are byte strings.
struct Tag {
  std::string Key;
  std::string Value;
  bool operator==(const Tag&) const = default;
};

// Receives one warning of the tag reader, formatted. An empty sink drops
// warnings.
using WarningSink = std::function<void(std::string_view message)>;

// The sink that writes each warning as a framework WARNING line.
void LogWarning(std::string_view message);

class Handle {
 public:
  // `tags` are the request's own tags and `rpc_tags` those that came with
  // the incoming call, both encoded. A stored `proto` is what Proto gives;
  // Tags and the criticality read it when `tags` is empty.
  Handle(std::string originator, std::string caller, std::string method,
         std::string incoming_method, std::string tags, std::string rpc_tags,
         std::shared_ptr<const ::rpc::VeltrumContext> proto);

  const std::string& Originator() const { return originator_; }
  const std::string& Caller() const { return caller_; }
  const std::string& Method() const { return method_; }
  const std::string& IncomingMethod() const { return incoming_method_; }
  // The own tags exactly as stored.
  const std::string& InternalTagString() const { return tags_; }

  // The wire context for the next hop: the stored one itself, else a new one
  // holding the originator and the tags that may propagate (own tags whose
  // keys may travel, and incoming tags whose keys no own tag uses). Null when
  // there is neither an originator nor an own tag.
  std::shared_ptr<const ::rpc::VeltrumContext> Proto() const;

  // The propagating tags as a record, at most 4096 bytes of keys and values
  // (2 more per tag); with `filter_pii`, tags whose key is unknown or marked
  // as personal data are left out. Empty without a propagating tag.
  std::optional<stats_veltrum::TagSetProto> TagSetProto(bool filter_pii) const;

  // The own tags, or without them the stored context's propagating then
  // layer-local tags. Warnings are logged.
  std::vector<Tag> Tags() const;

  // The smallest number in the first "cidc" tag that holds one (its value
  // cut at every '?'), and whether there was one.
  std::pair<int64_t, bool> InternalCriticalityFromTags() const;

 private:
  std::pair<int64_t, bool> criticalityFromTag(std::string_view key, std::string_view value) const;
  // The string Tags and the criticality read.
  std::string_view TagSource(std::string* scratch) const;

  std::string originator_;
  std::string caller_;
  std::string method_;
  std::string incoming_method_;
  std::string tags_;
  std::string rpc_tags_;
  std::shared_ptr<const ::rpc::VeltrumContext> proto_;
};

// What a request context holds under the veltrum key.
using HandleRef = std::shared_ptr<const Handle>;

// The veltrum key, for code that carries a request's Handle in a context.
const contextkey::Key<HandleRef>& ContextKey();

// No error for a valid tag; else "veltrum: tag ({"k" "v"}): <reason>".
platform::Error Valid(const Tag& tag);

// The valid tags of an encoded string, in order, duplicates included; what
// cannot be read is skipped with a warning to `warn`.
std::vector<Tag> ParseTagsString(std::string_view s, const WarningSink& warn);

void Init();

}  // namespace zb::veltrum
