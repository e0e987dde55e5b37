// Encoding and decoding of schema messages. Every encoding in the project goes
// through Marshal, which checks required fields and reports an error where
// the library would abort or log; decoding goes through Unmarshal, which never
// lets the library write to standard error.
#pragma once

#include <string>
#include <string_view>

#include <google/protobuf/message.h>

#include "platform/error.h"
#include "platform/result.h"

namespace zb::prototext {

// Installs the Protocol Buffers log handler (the library never writes to
// standard error after this). Called by the tool and test mains.
void Init();

// The wire form of `m`. Fails when a required field is missing anywhere in
// the message ("proto: required fields not set in pkg.Msg: id, part.key") or
// when the message exceeds the 2 GiB limit of the wire form.
zb::platform::Result<std::string> Marshal(const google::protobuf::Message& m);

// Replaces the contents of `m` with the message decoded from `data`. Fails on
// malformed input and on missing required fields (with the text Marshal
// gives); `m` then holds what was decoded.
zb::platform::Error Unmarshal(std::string_view data, google::protobuf::Message* m);

// Merges the message decoded from `data` into what `m` already holds, as the
// wire form merges a repeated message. Fails as Unmarshal does.
zb::platform::Error Merge(std::string_view data, google::protobuf::Message* m);

}  // namespace zb::prototext
