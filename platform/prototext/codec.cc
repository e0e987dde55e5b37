/*
 * Wraps the Protocol Buffers encoder and decoder so that failures come back as Error values. The
 * library's partial calls are used throughout because they skip its own required-field check;
 * IsInitialized makes that check here and MissingRequired words the result. Init installs the log
 * handler, so it must run before any call whose library messages are to be dropped.
 */
#include "platform/prototext/codec.h"

#include <climits>
#include <vector>

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/stubs/logging.h>

#include "platform/fmt.h"
#include "platform/init.h"
#include "platform/write.h"

namespace zb::prototext {
namespace {

using zb::platform::Error;
using zb::platform::NewError;

// The library's messages are dropped, except a fatal one: the library aborts
// right after it, and without the text an internal check failure would leave
// nothing to go by. It goes to standard error in one write.
void RouteLog(google::protobuf::LogLevel level, const char* file, int line,
              const std::string& message) {
  if (level != google::protobuf::LOGLEVEL_FATAL) return;
  (void)zb::platform::WriteAll(
      2, zb::platform::Sprintf("[libprotobuf FATAL %s:%d] %s\n", file ? file : "?", line, message));
}

Error MissingRequired(const google::protobuf::Message& m) {
  std::vector<std::string> missing;
  // The library gives paths from the root message, such as part.key or parts[1].key, so nested
  // gaps can be located from the text alone.
  m.FindInitializationErrors(&missing);
  std::string text = "proto: required fields not set in " + m.GetDescriptor()->full_name() + ": ";
  for (size_t i = 0; i < missing.size(); ++i) {
    if (i > 0) text += ", ";
    text += missing[i];
  }
  return NewError(std::move(text));
}

}  // namespace

void Init() {
  ZB_INIT_ONCE({
    zb::platform::Init();
    google::protobuf::SetLogHandler(&RouteLog);
  });
}

zb::platform::Result<std::string> Marshal(const google::protobuf::Message& m) {
  if (!m.IsInitialized()) return MissingRequired(m);
  std::string out;
  // The only way the encoder fails on an initialized message.
  if (!m.SerializePartialToString(&out)) {
    return NewError("proto: message " + m.GetDescriptor()->full_name() +
                    " exceeds the 2 GiB limit");
  }
  return out;
}

Error Unmarshal(std::string_view data, google::protobuf::Message* m) {
  // The parser takes its length as an int, so a larger size would not survive the cast below.
  // Clearing m keeps this path like a parse, which also starts by clearing.
  if (data.size() > static_cast<size_t>(INT_MAX)) {
    m->Clear();
    return NewError("proto: cannot parse input larger than 2 GiB");
  }
  if (!m->ParsePartialFromArray(data.data(), static_cast<int>(data.size()))) {
    return NewError("proto: cannot parse invalid wire-format data for " +
                    m->GetDescriptor()->full_name());
  }
  if (!m->IsInitialized()) return MissingRequired(*m);
  return Error();
}

Error Merge(std::string_view data, google::protobuf::Message* m) {
  if (data.size() > static_cast<size_t>(INT_MAX)) {
    return NewError("proto: cannot parse input larger than 2 GiB");
  }
  // Reading through a coded stream adds to m, where ParsePartialFromArray would clear it first.
  // ConsumedEntireMessage also refuses input whose reading stopped at a stray end-group tag.
  google::protobuf::io::CodedInputStream in(reinterpret_cast<const uint8_t*>(data.data()),
                                            static_cast<int>(data.size()));
  if (!m->MergePartialFromCodedStream(&in) || !in.ConsumedEntireMessage()) {
    return NewError("proto: cannot parse invalid wire-format data for " +
                    m->GetDescriptor()->full_name());
  }
  if (!m->IsInitialized()) return MissingRequired(*m);
  return Error();
}

}  // namespace zb::prototext
