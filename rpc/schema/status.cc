/*
 * Translates between a status object and the error fields of a response header. Writing clears the
 * five fields it manages, then chooses what to fill by the status's space. Reading chooses by
 * which fields are present, newer ones first, and only then applies the canonical code, message
 * and payload. The branches on both sides must match: a field left out by the writer is itself a
 * signal to the reader.
 */
#include "rpc/schema/status.h"

#include <memory>
#include <string>

#include "base/hash/hash.h"
#include "base/log/log.h"
#include "base/rpcstatus/rpcstatus.h"
#include "platform/init.h"
#include "platform/prototext/codec.h"
#include "rpc/rpctypes/rpctypes.h"
#include "rpc/schema/schema.h"

namespace zb::rpcschema {
namespace internal {

// The RPC code a legacy status value reads back as; 6 never gets here.
status::Code RPCCodeOfLegacy(int32_t legacy) {
  // 0 and 1 both give code 0, which UnmarshalStatus turns into null. Negative values and those
  // above 8 fall to the default.
  switch (legacy) {
    case 0:
    case 1: return rpcstatus::kOK;
    case 2: return rpcstatus::kDeadlineExceeded;
    case 3: return rpcstatus::kClientError;
    case 4: return rpcstatus::kServerError;
    case 5: return rpcstatus::kUnreachable;
    case 7: return rpcstatus::kCancelled;
    case 8: return rpcstatus::kStreamBroken;
    default: return rpcstatus::kError;
  }
}

// Compares space objects, not names; a null space counts as canonical.
bool IsCanonical(const status::Status* s) {
  return s->space == nullptr || s->space.get() == status::CanonicalSpace().get();
}

}  // namespace internal

void MarshalStatus(RPC_Response* h, const status::Status* s, bool intermediate) {
  h->clear_error_code();
  h->clear_error_detail();
  h->clear_error_payload();
  h->clear_app_code();
  h->clear_status();

  if (s != nullptr && s->code != 0) {
    const auto code = static_cast<int32_t>(s->code);
    const std::string space = status::SpaceName(s);
    if (!internal::IsCanonical(s) && space == "RPC") {
      // No error_space is written: the reader takes error_code without a space as RPC.
      h->set_error_code(code);
      h->set_status(static_cast<int32_t>(rpcstatus::LegacyOfStatus(s)));
    } else if (!internal::IsCanonical(s) && space == "APP") {
      h->set_app_code(code);
      h->set_status(rpcstatus::kLegacyAppError);
      h->set_canonical_code(static_cast<int32_t>(status::CanonicalCode(s)));
    } else if (!internal::IsCanonical(s) && space == "ZERO_APP") {
      // The status's own code is not sent; app_code 0 reads back as code 1.
      h->set_app_code(0);
      h->set_status(rpcstatus::kLegacyAppError);
      h->set_canonical_code(static_cast<int32_t>(status::CanonicalCode(s)));
    } else {
      h->set_error_code(code);
      h->set_error_space(space);
      h->set_canonical_code(static_cast<int32_t>(status::CanonicalCode(s)));
      h->set_status(rpcstatus::kLegacyAppError);
      // Repeats the code for readers of the legacy pair. UnmarshalStatus tests error_code first,
      // so status 6 here does not turn the result into APP.
      h->set_app_code(code);
    }
  } else if (intermediate) {
    h->set_status(1);
  }

  // Outside the code check, so a success with a message still sends it.
  if (s != nullptr) {
    if (!s->msg.empty()) h->set_error_detail(s->msg);
    if (s->message_set != nullptr) h->mutable_error_payload()->CopyFrom(*s->message_set);
  }
}

status::StatusPtr UnmarshalStatus(const RPC_Response& h) {
  auto s = std::make_shared<status::Status>();
  // Presence decides, not value: an error_code of 0 reads as success whatever the legacy fields
  // say.
  if (h.has_error_code()) {
    s->code = h.error_code();
    const std::string& name = h.error_space();
    if (name.empty()) {
      s->space = rpcstatus::RPCSpace();
    } else if (name == status::CanonicalSpace()->Name()) {
      s->space = nullptr;
    } else if (status::SpacePtr found = status::FindSpace(name)) {
      s->space = std::move(found);
    } else {
      s->space = std::make_shared<rpcstatus::UnknownSpace>(name);
    }
  } else if ((!h.has_status() && h.has_app_code()) || h.status() == rpcstatus::kLegacyAppError) {
    s->code = h.app_code();
    s->space = rpcstatus::APPSpace();
    // Code 0 would be dropped as success below, so it becomes code 1 in a space of its own.
    if (s->code == 0) {
      s->space = rpcstatus::ZeroAPPSpace();
      s->code = 1;
    }
  } else {
    s->code = internal::RPCCodeOfLegacy(h.status());
    s->space = rpcstatus::RPCSpace();
  }

  // A canonical status is its own canonical code, so the field is ignored for it.
  if (!internal::IsCanonical(s.get()) && h.canonical_code() != 0) {
    status::SetCanonicalCode(*s, h.canonical_code());
  }
  if (s->code == 0) return nullptr;
  if (h.has_error_detail()) s->msg = h.error_detail();
  if (h.has_error_payload())
    s->message_set = std::make_shared<status::MessageSet>(h.error_payload());
  return s;
}

void Init() {
  ZB_INIT_ONCE({
    zb::platform::Init();
    zb::prototext::Init();
    zb::hash::Init();
    zb::log::Init();
    zb::status::Init();
    zb::rpcstatus::Init();
    zb::rpctypes::Init();
  });
}

}  // namespace zb::rpcschema
