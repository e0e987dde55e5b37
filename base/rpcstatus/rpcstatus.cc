/*
 * Maps RPC status codes to texts, canonical codes, legacy codes and two flags through one table
 * indexed by the code. The functions that take an error first extract the status it carries and
 * look at the space it belongs to. Spaces are told apart by the address of one shared object each,
 * so a status must be built with the accessors' objects to be recognised. Init registers the three
 * spaces after setting up the status package.
 */
#include "base/rpcstatus/rpcstatus.h"

#include <array>
#include <string_view>

#include "platform/init.h"
#include "platform/strconv.h"

namespace zb::rpcstatus {
namespace {

// What is known about one code. A row's position in kCodes is its code, so rows must not be
// reordered or removed.
struct Row {
  std::string_view text;
  status::Code canonical;
  bool localized;
  bool persistent;
  Legacy legacy;
};

// Rows 20 to 24 write "CLIENT ERROR" and "SERVER ERROR" with a blank; peers
// and logs compare these texts, so they stay as they are.
constexpr std::array<Row, 25> kCodes = {{
    {"OK", 0, false, false, 0},
    {"ERROR", 2, false, true, 4},
    {"CLIENT_ERROR", 13, false, true, 3},
    {"SERVER_ERROR", 13, true, false, 4},
    {"DEADLINE_EXCEEDED", 4, false, true, 2},
    {"UNREACHABLE", 14, true, false, 5},
    {"CANCELLED", 1, false, true, 7},
    {"STREAM_BROKEN", 14, true, false, 8},
    {"SERVER_ERROR (RateACLLimited)", 8, true, false, 4},
    {"SERVER_ERROR (RateACLRejected)", 8, true, true, 4},
    {"SERVER_ERROR (EarlyRejectedError)", 8, true, false, 4},
    {"CLIENT_ERROR (duplicate request)", 3, false, true, 3},
    {"CLIENT_ERROR (incomplete request)", 3, false, true, 3},
    {"CLIENT_ERROR (no such method)", 12, true, true, 3},
    {"SERVER_DEADLINE_EXCEEDED", 4, false, true, 2},
    {"CLIENT_ERROR (insufficient security)", 7, true, true, 3},
    {"CREDS_POLICY_REJECTED_ERROR", 7, false, true, 3},
    {"FLOW_CONTROL_DENY_RETRYABLE", 14, true, false, 3},
    {"FLOW_CONTROL_DENY_NONRETRYABLE", 9, false, true, 3},
    {"CLIENT_ERROR (dependency blocked)", 7, false, true, 3},
    {"SERVER ERROR (LabelACLRejected)", 7, false, true, 4},
    {"CLIENT ERROR (plinket delegation token is invalid)", 7, false, true, 3},
    {"CLIENT ERROR (payload size > INT_MAX)", 3, false, true, 3},
    {"SERVER ERROR (payload size > INT_MAX)", 3, false, true, 4},
    {"CLIENT ERROR (payload size > requested max limit)", 9, false, true, 3},
}};

// Indexed by legacy code. The empty text at 1 marks a number without a name, which LegacyString
// reports as "unknown legacy status 1".
constexpr std::array<std::string_view, 9> kLegacy = {
    "OK",          "",          "DEADLINE_EXCEEDED", "CLIENT_ERROR",  "SERVER_ERROR",
    "UNREACHABLE", "APP_ERROR", "CANCELLED",         "STREAM_BROKEN",
};

// Null for a code outside 0 to 24. The bound is written out, so it has to change together with the
// table's size.
const Row* RowOf(Code c) { return c >= 0 && c < 25 ? &kCodes[static_cast<size_t>(c)] : nullptr; }

bool InRPCSpace(const status::Status* s) {
  // Compares addresses, not names or codes: equal codes in another space do not match.
  return s != nullptr && s->space.get() == RPCSpace().get();
}

// The RPC status an error carries, or null.
status::StatusPtr RPCStatusOf(const platform::Error& err) {
  auto [s, found] = status::FromError(err);
  return found && InRPCSpace(s.get()) ? s : nullptr;
}

}  // namespace

std::string CodeString(Code c) {
  if (const Row* r = RowOf(c); r != nullptr && !r->text.empty()) return std::string(r->text);
  // Reached for codes outside the table: 25 gives "unknown status 25".
  return "unknown status " + platform::Itoa(c);
}

std::string LegacyString(Legacy l) {
  if (l >= 0 && l < 9 && !kLegacy[static_cast<size_t>(l)].empty()) {
    return std::string(kLegacy[static_cast<size_t>(l)]);
  }
  return "unknown legacy status " + platform::Itoa(l);
}

Legacy LegacyOf(Code c) {
  const Row* r = RowOf(c);
  // -1 lies outside the legacy table, so an unknown code cannot be mistaken for a real one.
  return r == nullptr ? -1 : r->legacy;
}

Legacy LegacyOfStatus(const status::Status* s) {
  // Success is tested before the space, so a null status and code 0 of any space both give
  // kLegacyOK. After that, a foreign space or an unknown code counts as an application error.
  if (s == nullptr || s->code == 0) return kLegacyOK;
  if (!InRPCSpace(s)) return kLegacyAppError;
  const Row* r = RowOf(s->code);
  return r == nullptr ? kLegacyAppError : r->legacy;
}

status::Code RPCSpaceImpl::CanonicalCode(const status::Status* s) const {
  // A null status, one from another space and a code without a row all give 2, the same canonical
  // code as "ERROR". A known code takes its row's value: 13, "no such method", gives 12.
  if (s == nullptr || s->space.get() != this) return 2;
  const Row* r = RowOf(s->code);
  return r == nullptr ? 2 : r->canonical;
}

std::string RPCSpaceImpl::CodeText(status::Code code) const {
  const Row* r = RowOf(code);
  // Unlike CodeString, this gives an empty text for an unknown code.
  return r == nullptr ? "" : std::string(r->text);
}

bool RPCSpaceImpl::Timeout(const status::Status* s) const {
  // Compares the RPC code itself, so another code that shares its canonical code is not a timeout.
  return s != nullptr && s->space.get() == this && s->code == kDeadlineExceeded;
}

bool RPCSpaceImpl::Temporary(const status::Status* s) const {
  if (s == nullptr || s->space.get() != this) return false;
  const Row* r = RowOf(s->code);
  // Code 0 has no error form, so it is never a persistent error.
  return s->code == 0 || r == nullptr || !r->persistent;
}

const status::SpacePtr& RPCSpace() {
  // Created on first use and never freed, so the address that the comparisons rely on stays the
  // same for the whole process.
  static const status::SpacePtr* s = new status::SpacePtr(std::make_shared<RPCSpaceImpl>());
  return *s;
}

const status::SpacePtr& APPSpace() {
  static const status::SpacePtr* s = new status::SpacePtr(std::make_shared<APPSpaceImpl>());
  return *s;
}

const status::SpacePtr& ZeroAPPSpace() {
  static const status::SpacePtr* s = new status::SpacePtr(std::make_shared<ZeroAPPSpaceImpl>());
  return *s;
}

status::StatusPtr Default(const platform::Error& err, Code code) {
  if (!err) return nullptr;
  // An RPC status already carried is returned as it is; `code` is used only for other errors,
  // which keep just their message.
  if (status::StatusPtr s = RPCStatusOf(err)) return s;
  return std::make_shared<status::Status>(RPCSpace(), code, err.message());
}

bool IsCode(const platform::Error& err, Code code) {
  // No error matches code 0 only. An error without an RPC status matches no code at all.
  if (!err) return code == 0;
  status::StatusPtr s = RPCStatusOf(err);
  return s && s->code == code;
}

ApplicationError IsApplicationError(const platform::Error& err) {
  auto [s, found] = status::FromError(err);
  if (!found || !s) return {};
  if (s->space.get() == APPSpace().get()) return {s->code, s->msg, true};
  // The code is given as 0 whatever the status holds; the message is kept.
  if (s->space.get() == ZeroAPPSpace().get()) return {0, s->msg, true};
  return {};
}

bool IsLocalizedError(const platform::Error& err) {
  status::StatusPtr s = RPCStatusOf(err);
  // An error without an RPC status, or with a code outside the table, has no row and so counts as
  // not localized.
  const Row* r = s ? RowOf(s->code) : nullptr;
  return r != nullptr && r->localized;
}

bool IsPersistentError(const platform::Error& err) {
  status::StatusPtr s = RPCStatusOf(err);
  const Row* r = s ? RowOf(s->code) : nullptr;
  return r != nullptr && r->persistent;
}

void Init() {
  ZB_INIT_ONCE({
    platform::Init();
    status::Init();
    status::RegisterSpace(RPCSpace());
    status::RegisterSpace(APPSpace());
    status::RegisterSpace(ZeroAPPSpace());
  });
}

}  // namespace zb::rpcstatus
