/*
 * Checks method-path parsing, the descriptors' derived values, the service registry and the hook
 * lists. Tests that expect log records install a SiteCapture, which swaps itself in for the log
 * sinks and keeps each ERROR text with the file and line it was attributed to. The registry tests
 * share one record that lives until the process ends, because the registry stores its address.
 * Registry and hook lists are process-wide, so what one test adds can be seen by later ones.
 */
#include "rpc/rpc/types.h"

#include <gtest/gtest.h>

#include <google/protobuf/descriptor.pb.h>

#include "base/logsink/logsink.h"
#include "rpc/rpc/hooks.h"

namespace zb::rpc {
namespace {

// The ERROR records with their source lines.
class SiteCapture : public logsink::Text {
 public:
  // Replaces the current sinks and remembers them; the destructor puts them back. Nested captures
  // must therefore end in reverse order of creation.
  SiteCapture() { saved_ = logsink::ReplaceTextSinksForTest({this}); }
  ~SiteCapture() override { logsink::ReplaceTextSinksForTest(saved_); }
  logsink::WriteResult Emit(const logsink::Meta& m, std::string_view line) override {
    if (m.severity == logsink::Severity::ERROR) {
      // Drops the log header, which ends at the first "] ", so that tests can compare the bare
      // message.
      std::string_view text = line.substr(line.find("] ") + 2);
      if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
      lines.push_back({std::string(text), m.file, m.line});
    }
    return {static_cast<int>(line.size()), platform::Error()};
  }
  // Accepts records of every severity; the filter for ERROR is in Emit.
  bool Enabled(const logsink::Meta&) override { return true; }
  struct Rec {
    std::string text, file;
    int line;
  };
  std::vector<Rec> lines;

 private:
  std::vector<logsink::Text*> saved_;
};

// In "/a//b" the last slash is at index 3, so the service part is the two bytes "a/" and keeps its
// own slash.
TEST(ParseMethod, Cases) {
  struct Case {
    std::string in, service, method;
  } cases[] = {
      {"/a/b", "a", "b"},
      {"/ab", "", ""},                 // three bytes
      {"/abc", "", ""},                // neither a further slash nor a dot
      {"/pkg.Svc/M", "pkg.Svc", "M"},  // the last slash wins over the dot
      {"/Svc.M.x", "Svc", "M.x"},
      {"x/a/b", "", ""},  // no leading slash
      {"/Svc.M", "Svc", "M"},
      {"", "", ""},
      {"/a//b", "a/", "b"},
  };
  for (const Case& c : cases) {
    auto [s, m] = ParseMethod(c.in);
    EXPECT_EQ(s, c.service) << c.in;
    EXPECT_EQ(m, c.method) << c.in;
  }
}

TEST(MethodDesc, TimeoutAndFailFastFollowTheirBits) {
  MethodDesc m;
  m.Deadline = 2.5;
  m.OptionalFields = kMethodDeadline;
  EXPECT_EQ(m.timeout(), std::make_pair(platform::Duration(2'500'000'000), true));
  // Clearing the bit changes only the flag; the duration is still worked out from Deadline.
  m.OptionalFields = 0;
  EXPECT_EQ(m.timeout(), std::make_pair(platform::Duration(2'500'000'000), false));

  m.FailFast = true;
  EXPECT_EQ(m.failFast(), kFailFastUnset);
  m.OptionalFields = kMethodFailFast;
  EXPECT_EQ(m.failFast(), kFailFastTrue);
  m.FailFast = false;
  EXPECT_EQ(m.failFast(), kFailFastFalse);

  StreamDesc s;
  // The product is about -1.5 nanoseconds. Rounding down would give -2, so the expected -1 pins
  // the truncation.
  s.Deadline = -0.0000000015;  // truncated toward zero
  s.FailFast = true;
  s.OptionalFields = kStreamDeadline | kStreamFailFast;
  EXPECT_EQ(s.timeout(), std::make_pair(platform::Duration(-1), true));
  EXPECT_EQ(s.failFast(), kFailFastTrue);
  // Method bits mean nothing to a stream.
  s.OptionalFields = kMethodFailFast | kMethodDeadline;
  // The two method bits are 16 and 4, which in a stream's numbering stand for the security label
  // and the token unit.
  EXPECT_EQ(s.failFast(), kFailFastUnset);
  EXPECT_FALSE(s.timeout().second);
}

TEST(SecState, NamesAndLevels) {
  EXPECT_EQ(String(secState::NONE), "NONE");
  EXPECT_EQ(String(secState::STRONG_PRIVACY_AND_INTEGRITY), "STRONG_PRIVACY_AND_INTEGRITY");
  EXPECT_EQ(String(static_cast<secState>(7)), "");
  EXPECT_EQ(secStateFromLevel("m", ""), secState::NONE);
  EXPECT_EQ(secStateFromLevel("m", "NONE"), secState::NONE);
  EXPECT_EQ(secStateFromLevel("m", "INTEGRITY"), secState::INTEGRITY);
  EXPECT_EQ(secStateFromLevel("m", "PRIVACY_AND_INTEGRITY"), secState::PRIVACY_AND_INTEGRITY);

  SiteCapture logs;
  // Must stay directly above the call: the default site argument takes the caller's line, and that
  // is the line compared below.
  int line = __LINE__ + 1;
  EXPECT_EQ(secStateFromLevel("Get", "integrity"), secState::NONE);
  ASSERT_EQ(logs.lines.size(), 1u);
  // Name and level are joined with nothing between them, so "Get" and "integrity" appear as
  // "Getintegrity".
  EXPECT_EQ(logs.lines[0].text, "RPC: unknown security level at initialization: Getintegrity");
  EXPECT_EQ(logs.lines[0].line, line);
  EXPECT_NE(logs.lines[0].file.find("types_test.cc"), std::string::npos) << logs.lines[0].file;
}

TEST(SecState, UpgradeOnlyRaises) {
  MethodDesc m;
  m.upgradeSecState(secState::PRIVACY_AND_INTEGRITY);
  EXPECT_EQ(m.secState(), secState::PRIVACY_AND_INTEGRITY);
  // A lower target is not an error; the state simply stays at 2.
  m.upgradeSecState(secState::INTEGRITY);
  EXPECT_EQ(m.secState(), secState::PRIVACY_AND_INTEGRITY);
}

// Allocated once and never freed, so the pointers left in the registry stay valid after the test
// that registered them. The descriptors are copied into the vectors, which works because
// atomicSecState copies as its value.
ServiceDesc& TestService() {
  static auto* d = [] {
    auto* d = new ServiceDesc;
    d->Filename = "google/protobuf/descriptor.proto";
    d->ServiceName = "Svc";
    d->FullName = "pkg.Svc";
    MethodDesc m;
    m.MethodName = "Get";
    m.SecurityLevel = "INTEGRITY";
    m.ArgumentType = &google::protobuf::FileDescriptorProto::default_instance();
    d->Methods.push_back(m);
    MethodDesc lower;
    lower.MethodName = "Put";
    // Lower case on purpose: it matches no level, so each registration logs an error and leaves
    // this method at NONE.
    lower.SecurityLevel = "privacy_and_integrity";
    d->Methods.push_back(lower);
    StreamDesc s;
    s.StreamName = "Watch";
    s.SecurityLevel = "STRONG_PRIVACY_AND_INTEGRITY";
    d->Streams.push_back(s);
    return d;
  }();
  return *d;
}

TEST(Registry, BothNamesFindOneRecordAndStatesAreSetInPlace) {
  ServiceDesc& d = TestService();
  SiteCapture logs;
  RegisterServiceDesc("Svc", &d);
  // Refers to the registration just above. The second one is two lines below that, hence line + 2
  // later; inserting a line between them breaks the check.
  int line = __LINE__ - 1;
  RegisterServiceDesc("pkg.Svc", &d);
  EXPECT_EQ(LookupServiceDesc("Svc"), &d);
  EXPECT_EQ(LookupServiceDesc("pkg.Svc"), &d);
  EXPECT_EQ(LookupServiceDesc("Other"), nullptr);
  EXPECT_EQ(d.Methods[0].secState(), secState::INTEGRITY);
  EXPECT_EQ(d.Methods[1].secState(), secState::NONE);
  EXPECT_EQ(d.Streams[0].secState(), secState::STRONG_PRIVACY_AND_INTEGRITY);
  // The lower-case level is reported once per registration, at the
  // registering line.
  ASSERT_EQ(logs.lines.size(), 2u);
  EXPECT_EQ(logs.lines[0].text,
            "RPC: unknown security level at initialization: Putprivacy_and_integrity");
  EXPECT_EQ(logs.lines[0].line, line);
  EXPECT_EQ(logs.lines[1].line, line + 2);

  // A second registration under a name replaces the first.
  ServiceDesc other;
  other.ServiceName = "Svc";
  RegisterServiceDesc("Svc", &other);
  EXPECT_EQ(LookupServiceDesc("Svc"), &other);
  // Puts the shared record back before other goes out of scope, since the registry would otherwise
  // keep the address of a destroyed local.
  RegisterServiceDesc("Svc", &d);
}

TEST(Registry, ProtoDesc) {
  // Needs no registration, because ProtoDesc searches the protobuf pool and not the service
  // registry.
  auto r = TestService().ProtoDesc();
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r.value().name(), "google/protobuf/descriptor.proto");

  ServiceDesc missing;
  missing.Filename = "no/such/file.proto";
  missing.FullName = "pkg.Missing";
  auto m = missing.ProtoDesc();
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.error().message(), "rpc: could not find descriptor for pkg.Missing");
}

TEST(Registry, DescriptorTextNamesFields) {
  std::string s = TestService().String();
  // The brace and the trailing space pin these two fields to the start of the text and show that
  // the name ends after "Svc".
  EXPECT_NE(s.find("{Filename:google/protobuf/descriptor.proto ServiceName:Svc "),
            std::string::npos)
      << s;
  EXPECT_NE(s.find("Methods:[{MethodName:Get "), std::string::npos) << s;
  EXPECT_NE(s.find("ArgumentType:*google.protobuf.FileDescriptorProto"), std::string::npos) << s;
  EXPECT_NE(s.find("Streams:[{StreamName:Watch "), std::string::npos) << s;
}

// The size-hook list is process-wide and only grows, so one test walks it
// from what the start-up leaves: the binary log's 256 bytes and the request
// trace's 1024.
TEST(Hooks, MaxPayloadSize) {
  // Holds only while no other test in the process has added a size hook before this one.
  EXPECT_EQ(maxPayloadSize(nullptr, nullptr, 0), std::make_pair(int64_t{1024}, true));
  AddPayloadSizeHook([](const MethodDesc*, const StreamDesc*, int32_t) {
    return std::make_pair(int64_t{256}, true);
  });
  AddPayloadSizeHook([](const MethodDesc*, const StreamDesc*, int32_t t) {
    return std::make_pair(int64_t{t == 3 ? 2000 : 100}, true);
  });
  // The answers are now 256, 1024, 256 and 100, and the largest wins. With type 3 the last becomes
  // 2000 and takes over.
  EXPECT_EQ(maxPayloadSize(nullptr, nullptr, 0), std::make_pair(int64_t{1024}, true));
  EXPECT_EQ(maxPayloadSize(nullptr, nullptr, 3), std::make_pair(int64_t{2000}, true));
  AddPayloadSizeHook([](const MethodDesc* m, const StreamDesc*, int32_t) {
    return std::make_pair(int64_t{5000}, m == nullptr);
  });
  MethodDesc m;
  // One hook answering false voids the whole result, giving 0 and false although the others still
  // offer sizes. With a null method that hook agrees, and its 5000 is the largest.
  EXPECT_EQ(maxPayloadSize(&m, nullptr, 0), std::make_pair(int64_t{0}, false));
  EXPECT_EQ(maxPayloadSize(nullptr, nullptr, 0), std::make_pair(int64_t{5000}, true));
}

TEST(Hooks, ExtensionListsRunInOrder) {
  std::vector<std::string> seen;
  RegisterConnectErrorHook([&](const rpctypes::NetAddr& a) { seen.push_back("1:" + a.String()); });
  RegisterConnectErrorHook([&](const rpctypes::NetAddr& a) { seen.push_back("2:" + a.String()); });
  RegisterConnectionFailureStatusHook([&] { seen.push_back("cfs"); });
  rpctypes::NetAddr a;
  a.network = "tcp";
  a.host = "h";
  a.port = 80;
  runConnectErrorHook(a);
  runClientConnectionFailureStatusHook();
  // Both connect hooks run, in the order they were registered, and the address text leaves out the
  // network "tcp".
  EXPECT_EQ(seen, (std::vector<std::string>{"1:h:80", "2:h:80", "cfs"}));
}

}  // namespace
}  // namespace zb::rpc
