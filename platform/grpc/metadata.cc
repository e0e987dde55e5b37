/*
 * Builds metadata maps and stores them in contexts under two separate keys, so outgoing and
 * incoming metadata on one context never mix. Writes to a map go through LowerKey, and
 * JoinMetadata does the merging for the context functions.
 */
#include "platform/grpc/metadata.h"

#include "absl/strings/ascii.h"

namespace zb::rpcstack {
namespace {

const platform::ContextKey<Metadata> kOutgoingKey{"rpcstack outgoing metadata"};
const platform::ContextKey<Metadata> kIncomingKey{"rpcstack incoming metadata"};

// Keys that differ only in case merge: {"A": ["1"], "a": ["2"]} becomes {"a": ["1", "2"]}.
Metadata Lowered(const Metadata& md) {
  Metadata out;
  JoinMetadata(&out, md);
  return out;
}

}  // namespace

std::string LowerKey(std::string_view key) {
  std::string out(key);
  absl::AsciiStrToLower(&out);
  return out;
}

Metadata MetadataFromPairs(const std::vector<std::pair<std::string, std::string>>& pairs) {
  Metadata md;
  for (const auto& [k, v] : pairs) md[LowerKey(k)].push_back(v);
  return md;
}

// `from` must not be `*into`, as a vector cannot insert its own range.
void JoinMetadata(Metadata* into, const Metadata& from) {
  for (const auto& [k, vs] : from) {
    auto& dst = (*into)[LowerKey(k)];
    dst.insert(dst.end(), vs.begin(), vs.end());
  }
}

platform::ContextPtr NewOutgoingContext(platform::ContextPtr ctx, const Metadata& md) {
  return platform::WithValue(std::move(ctx), &kOutgoingKey, Lowered(md));
}

platform::ContextPtr AppendToOutgoingContext(
    platform::ContextPtr ctx, const std::vector<std::pair<std::string, std::string>>& pairs) {
  // Works on a copy, so the parent's metadata stays unchanged; read before `ctx` is moved away
  // below.
  Metadata md = FromOutgoingContext(ctx);
  JoinMetadata(&md, MetadataFromPairs(pairs));
  return platform::WithValue(std::move(ctx), &kOutgoingKey, std::move(md));
}

Metadata FromOutgoingContext(const platform::ContextPtr& ctx) {
  if (!ctx) return {};
  if (const Metadata* md = platform::ValueOf(ctx, &kOutgoingKey)) return *md;
  return {};
}

platform::ContextPtr NewIncomingContext(platform::ContextPtr ctx, Metadata md) {
  return platform::WithValue(std::move(ctx), &kIncomingKey, Lowered(md));
}

// Gives a pointer to the stored map, not a copy as FromOutgoingContext does.
const Metadata* FromIncomingContext(const platform::ContextPtr& ctx) {
  if (!ctx) return nullptr;
  return platform::ValueOf(ctx, &kIncomingKey);
}

}  // namespace zb::rpcstack
