/*
 * Turns the raw bytes of a tail response into tess lines without building protobuf messages. The
 * field tags are worked out once from the linked descriptors, and the shared decoder holds them
 * beside the schema used for checking. Decode validates the bytes and fills one TessEntry per log
 * entry; TessLines::Append then filters and prints each of them, remembering the last date it
 * formatted. The strings in an entry are views into the wire buffer, so that buffer must outlive
 * the entries.
 */
#include "cmd/tailwick/tesswire.h"

#include <google/protobuf/descriptor.h>

#include <charconv>

#include "cmd/tailwick/tessfold.h"
#include "platform/prototext/wire.h"
#include "zunderby/logging/v2/logging.pb.h"

namespace zb::tailwick {

namespace pb = ::google::protobuf;
using prototext::ReadLengthDelimited;
using prototext::ReadTag;
using prototext::ReadVarint;

// Tags (number and wire type) of the fields tess reads, taken from the
// linked descriptors.
struct TessWireDecoder::Numbers {
  uint32_t entries, log_name, timestamp, text_payload, http_request;
  std::vector<uint32_t> other_payloads;  // the oneof's other members
  uint32_t seconds, nanos;
  uint32_t method, status, url;
};

namespace {

// Maps a declared field type to the low three bits of its tag. The default covers the integer,
// bool and enum types, which travel as varints. Packed repeated scalars would need 2 instead, but
// no such field is looked up here.
uint32_t WireTypeOf(const pb::FieldDescriptor* f) {
  switch (f->type()) {
    case pb::FieldDescriptor::TYPE_DOUBLE:
    case pb::FieldDescriptor::TYPE_FIXED64:
    case pb::FieldDescriptor::TYPE_SFIXED64: return 1;
    case pb::FieldDescriptor::TYPE_FLOAT:
    case pb::FieldDescriptor::TYPE_FIXED32:
    case pb::FieldDescriptor::TYPE_SFIXED32: return 5;
    case pb::FieldDescriptor::TYPE_STRING:
    case pb::FieldDescriptor::TYPE_BYTES:
    case pb::FieldDescriptor::TYPE_MESSAGE: return 2;
    case pb::FieldDescriptor::TYPE_GROUP: return 3;
    default: return 0;
  }
}

// Field number 3 of type string gives (3 << 3) | 2 = 26. Because the wire type is part of the
// value, a field with a known number but another wire type matches no tag and is skipped like an
// unknown one.
uint32_t TagOf(const pb::FieldDescriptor* f) {
  return (static_cast<uint32_t>(f->number()) << 3) | WireTypeOf(f);
}

// Returns null when a field is missing or has an unexpected shape, so a changed schema disables
// this decoder instead of making it misread values.
const TessWireDecoder::Numbers* BuildNumbers() {
  const pb::Descriptor* resp = zunderby::logging::v2::TailLogEntriesResponse::descriptor();
  const pb::FieldDescriptor* entries = resp->FindFieldByName("entries");
  if (entries == nullptr || entries->message_type() == nullptr) return nullptr;
  const pb::Descriptor* entry = entries->message_type();
  const pb::FieldDescriptor* log_name = entry->FindFieldByName("log_name");
  const pb::FieldDescriptor* ts = entry->FindFieldByName("timestamp");
  const pb::FieldDescriptor* text = entry->FindFieldByName("text_payload");
  const pb::FieldDescriptor* http = entry->FindFieldByName("http_request");
  if (!log_name || !ts || !text || !http || !ts->message_type() || !http->message_type())
    return nullptr;
  const pb::FieldDescriptor* sec = ts->message_type()->FindFieldByName("seconds");
  const pb::FieldDescriptor* nanos = ts->message_type()->FindFieldByName("nanos");
  const pb::FieldDescriptor* method = http->message_type()->FindFieldByName("request_method");
  const pb::FieldDescriptor* status = http->message_type()->FindFieldByName("status");
  const pb::FieldDescriptor* url = http->message_type()->FindFieldByName("request_url");
  if (!sec || !nanos || !method || !status || !url) return nullptr;
  // The reading below takes these exact shapes.
  using T = pb::FieldDescriptor;
  // Singular fields can simply be overwritten by a later occurrence. Oneof membership is refused
  // for log_name, timestamp and http_request because Decode clears nothing when a sibling arrives;
  // text_payload may be in a oneof, since its siblings are collected below.
  if (entries->type() != T::TYPE_MESSAGE || !entries->is_repeated() ||
      log_name->type() != T::TYPE_STRING || text->type() != T::TYPE_STRING || ts->is_repeated() ||
      http->is_repeated() || sec->type() != T::TYPE_INT64 || nanos->type() != T::TYPE_INT32 ||
      method->type() != T::TYPE_STRING || status->type() != T::TYPE_INT32 ||
      url->type() != T::TYPE_STRING || log_name->is_repeated() || text->is_repeated() ||
      sec->is_repeated() || nanos->is_repeated() || method->is_repeated() ||
      status->is_repeated() || url->is_repeated() || http->containing_oneof() ||
      ts->containing_oneof() || log_name->containing_oneof()) {
    return nullptr;
  }
  auto* n = new TessWireDecoder::Numbers;
  n->entries = TagOf(entries);
  n->log_name = TagOf(log_name);
  n->timestamp = TagOf(ts);
  n->text_payload = TagOf(text);
  n->http_request = TagOf(http);
  if (const pb::OneofDescriptor* o = text->containing_oneof()) {
    for (int i = 0; i < o->field_count(); ++i) {
      if (o->field(i) != text) n->other_payloads.push_back(TagOf(o->field(i)));
    }
  }
  n->seconds = TagOf(sec);
  n->nanos = TagOf(nanos);
  n->method = TagOf(method);
  n->status = TagOf(status);
  n->url = TagOf(url);
  return n;
}

// A value whose bytes the schema check has already accepted.
uint64_t Varint(std::string_view* in) {
  uint64_t v = 0;
  (void)ReadVarint(in, &v);
  return v;
}

// Walks an already checked sub-message: calls `f(tag, in)` for each field,
// which either consumes the value or leaves it to be skipped.
template <class F>
void Fields(std::string_view body, F f) {
  // Read results are ignored and the tag starts uninitialised, so this loop relies on the bytes
  // having passed the schema check.
  while (!body.empty()) {
    uint32_t tag;
    (void)ReadTag(&body, &tag);
    if (!f(tag, &body)) (void)prototext::SkipValue(tag, &body);
  }
}

}  // namespace

const TessWireDecoder* TessWireDecoder::Get() {
  // Built on first use, under the language's guarantee for static locals, and kept for the life of
  // the process. A null result is remembered too, so callers must be ready for it on every call.
  static const TessWireDecoder* d = []() -> const TessWireDecoder* {
    const prototext::WireSchema* s =
        prototext::WireSchema::For(zunderby::logging::v2::TailLogEntriesResponse::descriptor());
    const Numbers* n = BuildNumbers();
    if (s == nullptr || n == nullptr) return nullptr;
    auto* dec = new TessWireDecoder;
    dec->schema_ = s;
    dec->n_ = n;
    return dec;
  }();
  return d;
}

// On a failed check the error is returned and the vector is left empty, because it is cleared
// first. Entries come out in wire order, including those that Append will later reject.
platform::Error TessWireDecoder::Decode(std::string_view wire,
                                        std::vector<TessEntry>* entries) const {
  entries->clear();
  const auto* schema = static_cast<const prototext::WireSchema*>(schema_);
  // Checked as a whole first: a response the full decode rejects prints
  // nothing at all.
  if (platform::Error err = schema->Check(wire)) return err;
  const Numbers& n = *n_;
  std::string_view in = wire;
  while (!in.empty()) {
    uint32_t tag;
    (void)ReadTag(&in, &tag);
    if (tag != n.entries) {
      (void)prototext::SkipValue(tag, &in);
      continue;
    }
    std::string_view body;
    (void)ReadLengthDelimited(&in, &body);
    TessEntry& e = entries->emplace_back();
    Fields(body, [&](uint32_t t, std::string_view* v) {
      std::string_view s;
      if (t == n.log_name) {
        (void)ReadLengthDelimited(v, &e.log_name);
      } else if (t == n.text_payload) {
        (void)ReadLengthDelimited(v, &e.text_payload);
      } else if (t == n.timestamp) {
        (void)ReadLengthDelimited(v, &s);
        // A repeated timestamp merges into the same entry: only the fields present again are
        // replaced. Negative int32 values arrive sign-extended to 64 bits, so the narrowing cast
        // restores them, as with all ones giving -1.
        Fields(s, [&](uint32_t tt, std::string_view* vv) {
          if (tt == n.seconds)
            e.seconds = static_cast<int64_t>(Varint(vv));
          else if (tt == n.nanos)
            e.nanos = static_cast<int32_t>(Varint(vv));
          else
            return false;
          return true;
        });
      } else if (t == n.http_request) {
        (void)ReadLengthDelimited(v, &s);
        Fields(s, [&](uint32_t tt, std::string_view* vv) {
          if (tt == n.method)
            (void)ReadLengthDelimited(vv, &e.request_method);
          else if (tt == n.url)
            (void)ReadLengthDelimited(vv, &e.request_url);
          else if (tt == n.status)
            e.status = static_cast<int32_t>(Varint(vv));
          else
            return false;
          return true;
        });
      } else {
        // Keeps the last-member-wins rule of a oneof: text followed by another payload ends up
        // empty, while the reverse order keeps the text. The value is not consumed here, so
        // returning false lets Fields skip it.
        for (uint32_t other : n.other_payloads) {
          if (t == other) e.text_payload = {};  // the oneof now holds another member
        }
        return false;
      }
      return true;
    });
  }
  return platform::Error();
}

namespace {

int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Needs 0 <= v <= 99; anything else would not give two digits.
void Two(int64_t v, std::string* out) {
  out->push_back(static_cast<char>('0' + v / 10));
  out->push_back(static_cast<char>('0' + v % 10));
}

}  // namespace

// Returns false, with nothing written to out, when the log does not qualify. Otherwise appends one
// line with its newline. The date cache is updated without locking, so one object must not be used
// by several threads at once.
bool TessLines::Append(const TessEntry& e, std::string* out) {
  constexpr std::string_view kSep = "%2F";
  size_t first = e.log_name.find(kSep);
  if (first == std::string_view::npos) return false;
  size_t start = first + kSep.size();
  size_t end = e.log_name.find(kSep, start);
  std::string_view id = e.log_name.substr(
      start, end == std::string_view::npos ? std::string_view::npos : end - start);
  const bool requests = id == "requests";
  if (!requests && id != "stdout" && id != "stderr") return false;

  // Within ten million days of the epoch the date is that of the day,
  // formatted once; the clock time is three pairs of digits. Anything
  // farther out takes the general formatter.
  constexpr int64_t kNear = int64_t{10000000} * 86400;
  int64_t secs = e.seconds + FloorDiv(e.nanos, 1000000000);
  if (e.seconds > -kNear && e.seconds < kNear) {
    // Flooring keeps the clock part within 0 to 86399 before the epoch as well: 0 seconds with -1
    // nanos gives secs -1, day -1 and s 86399, printed as 23:59:59.
    int64_t day = FloorDiv(secs, 86400);
    if (!have_day_ || day != day_) {
      std::string t = TessTime(day * 86400, 0);
      // Cut from the end, since the year may have five digits or a minus sign in this range.
      date_ = t.substr(0, t.size() - 8);  // "YYYY-MM-DD "
      day_ = day;
      have_day_ = true;
    }
    int64_t s = secs - day * 86400;
    out->append(date_);
    Two(s / 3600, out);
    out->push_back(':');
    Two(s / 60 % 60, out);
    out->push_back(':');
    Two(s % 60, out);
  } else {
    out->append(TessTime(e.seconds, e.nanos));
  }
  out->push_back(' ');
  if (requests) {
    out->append(e.request_method);
    out->push_back(' ');
    // An int32 needs at most 11 characters with its sign, so the conversion always fits.
    char num[16];
    auto r = std::to_chars(num, num + sizeof num, e.status);
    out->append(num, r.ptr);
    out->push_back(' ');
    out->append(e.request_url);
  } else {
    out->append(e.text_payload);
  }
  out->push_back('\n');
  return true;
}

}  // namespace zb::tailwick
