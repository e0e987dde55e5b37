#include "platform/prototext/codec.h"

#include <climits>
#include <vector>

#include <google/protobuf/stubs/logging.h>

#include "platform/init.h"

namespace zb::prototext {
namespace {

using zb::platform::Error;
using zb::platform::NewError;

// The library's messages are dropped: its fatal messages are followed by an
// abort of its own, and everything else would only clutter the tool's output.
void DropLog(google::protobuf::LogLevel, const char*, int, const std::string&) {}

Error MissingRequired(const google::protobuf::Message& m) {
  std::vector<std::string> missing;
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
    google::protobuf::SetLogHandler(&DropLog);
  });
}

zb::platform::Result<std::string> Marshal(const google::protobuf::Message& m) {
  if (!m.IsInitialized()) return MissingRequired(m);
  std::string out;
  // The only way the encoder fails on an initialized message.
  if (!m.SerializePartialToString(&out)) {
    return NewError("proto: message " + m.GetDescriptor()->full_name() + " exceeds the 2 GiB limit");
  }
  return out;
}

Error Unmarshal(std::string_view data, google::protobuf::Message* m) {
  if (data.size() > static_cast<size_t>(INT_MAX)) {
    m->Clear();
    return NewError("proto: cannot parse input larger than 2 GiB");
  }
  if (!m->ParsePartialFromArray(data.data(), static_cast<int>(data.size()))) {
    return NewError("proto: cannot parse invalid wire-format data for " + m->GetDescriptor()->full_name());
  }
  if (!m->IsInitialized()) return MissingRequired(*m);
  return Error();
}

}  // namespace zb::prototext
