/*
 * Checks a host name resolver that takes the fqdn from a protobuf identity file and otherwise asks
 * a system callback. The fixture supplies a temporary identity path, a callback that counts its
 * calls, and an environment where HIVANE_UTS_NS_ENABLED starts unset. Its tests write or omit the
 * file, build a resolver over the path, and check which source answered and what stays cached
 * until ResetCache. The last two tests need no fixture: they look at the process-wide startup
 * queue and at the generated descriptor of the identity message.
 */
#include "env/hostnameinit/hostnameinit.h"

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/zunderby/zunderby.h"
#include "logs/proto/security/prodid/core/machine_identity.pb.h"
#include "platform/os.h"
#include "storage/quelmar/annotations/proto/semantic_annotations.pb.h"
#include "testing/testutil.h"

namespace zb::hostnameinit {
namespace {

using security_prodid::ZunderbyMachineIdentityProto;

// The environment variable belongs to the whole process, so the fixture restores it afterwards;
// otherwise one test's setting would leak into the next. Resolvers from Make() hold a pointer to
// the fixture and must not outlive it.
class Fixture : public ::testing::Test {
 protected:
  Fixture() {
    dir_ = tmp_.path();
    path_ = tmp_.File("machine_identity.pb");
    // The optional keeps "unset" apart from "set to the empty string", so the destructor can put
    // back either state.
    saved_ns_ = platform::LookupEnv("HIVANE_UTS_NS_ENABLED");
    (void)platform::Unsetenv("HIVANE_UTS_NS_ENABLED");
  }
  ~Fixture() override {
    if (saved_ns_) {
      (void)platform::Setenv("HIVANE_UTS_NS_ENABLED", *saved_ns_);
    } else {
      (void)platform::Unsetenv("HIVANE_UTS_NS_ENABLED");
    }
  }

  // The partial form serializes without insisting on required fields, which IdentityErrors needs
  // to write an incomplete owner. A failed ASSERT here leaves only this helper; the calling test
  // goes on.
  void WriteIdentity(const ZunderbyMachineIdentityProto& id) {
    ASSERT_FALSE(platform::WriteFile(path_, id.SerializePartialAsString()));
  }
  // The callback reads system_err_ and system_name_ when it runs, so a test can change them after
  // building the resolver. The counter rises before the error check, so failed calls count too.
  Resolver Make() {
    return Resolver(path_, [this]() -> platform::Result<std::string> {
      ++system_calls_;
      if (system_err_) return system_err_;
      return system_name_;
    });
  }

  testutil::TempDir tmp_;
  std::string dir_, path_;
  std::optional<std::string> saved_ns_;
  std::string system_name_ = "sysname";
  // A default-constructed Error tests false and means that the callback succeeds.
  platform::Error system_err_;
  int system_calls_ = 0;
};

TEST_F(Fixture, IdentityFileWins) {
  ZunderbyMachineIdentityProto id;
  id.set_fqdn("abc1.prod.example");
  id.mutable_owner()->set_scope(security::credentials::PrincipalProto::HOST);
  WriteIdentity(id);
  Resolver r = Make();
  EXPECT_EQ(r.Hostname(), "abc1.prod.example");
  // Zero calls show that a name in the file keeps the system from being asked at all.
  EXPECT_EQ(system_calls_, 0);
  // Cached: a changed file is read only after ResetCache.
  id.set_fqdn("xyz2.prod.example");
  WriteIdentity(id);
  EXPECT_EQ(r.Hostname(), "abc1.prod.example");
  r.ResetCache();
  EXPECT_EQ(r.Hostname(), "xyz2.prod.example");
}

TEST_F(Fixture, IdentityWithoutNameFallsBack) {
  ZunderbyMachineIdentityProto id;
  id.add_security_realms("realm");
  WriteIdentity(id);
  Resolver r = Make();
  // A record without an fqdn is a success holding an empty string, not an error, so callers of
  // ZMIHostname have two cases to tell apart.
  auto zmi = r.ZMIHostname();
  ASSERT_TRUE(zmi.ok());
  EXPECT_EQ(*zmi, "");
  EXPECT_EQ(r.Hostname(), "sysname");
  EXPECT_EQ(r.Hostname(), "sysname");
  EXPECT_EQ(system_calls_, 1);  // the system name is cached

  // The identity file is read again on every call while it gives no name.
  id.set_fqdn("late.example");
  WriteIdentity(id);
  // The file's name wins although "sysname" is already cached from the calls above.
  EXPECT_EQ(r.Hostname(), "late.example");
}

// One resolver meets a missing file, an incomplete record and unparsable bytes in turn.
// ZMIHostname returns a different error as the file changes, with no ResetCache between, so a
// failed read is not kept.
TEST_F(Fixture, IdentityErrors) {
  Resolver r = Make();
  auto zmi = r.ZMIHostname();
  ASSERT_FALSE(zmi.ok());
  EXPECT_EQ(zmi.error().message(), "open " + path_ + ": no such file or directory");
  EXPECT_EQ(r.Hostname(), "sysname");

  // The owner's records are checked for their required fields.
  ZunderbyMachineIdentityProto id;
  id.set_fqdn("abc1");
  // Calling the mutable accessor makes the submessage present but empty, so its required user_id
  // is missing. The fqdn set above is then not used, and Hostname gives the system name.
  id.mutable_owner()->mutable_velkor_user();
  WriteIdentity(id);
  zmi = r.ZMIHostname();
  ASSERT_FALSE(zmi.ok());
  EXPECT_EQ(zmi.error().message(),
            "proto: required fields not set in security_prodid.ZunderbyMachineIdentityProto: "
            "owner.velkor_user.user_id");
  EXPECT_EQ(r.Hostname(), "sysname");

  // Both bytes have the varint continuation bit set and nothing follows, so not even a field tag
  // can be read.
  ASSERT_FALSE(platform::WriteFile(path_, "\xff\xff"));
  zmi = r.ZMIHostname();
  ASSERT_FALSE(zmi.ok());
  EXPECT_FALSE(zmi.error().message().empty());
}

TEST_F(Fixture, NamespaceVariable) {
  struct Case {
    const char* value;
    std::string want;
  } cases[] = {{"true", ""}, {"TRUE", "sysname"}, {"1", "sysname"}, {"", "sysname"}};
  // No identity file exists here, so Hostname depends on the system name. Only the exact text
  // "true" turns it into an empty string; "TRUE", "1" and an empty value do not. A new resolver
  // per case keeps an earlier answer from being reused.
  for (const auto& c : cases) {
    ASSERT_FALSE(platform::Setenv("HIVANE_UTS_NS_ENABLED", c.value));
    Resolver r = Make();
    EXPECT_EQ(r.Hostname(), c.want) << c.value;
  }
  // A system name cached before the variable is set is still returned.
  (void)platform::Unsetenv("HIVANE_UTS_NS_ENABLED");
  Resolver r = Make();
  EXPECT_EQ(r.SystemHostname(), "sysname");
  ASSERT_FALSE(platform::Setenv("HIVANE_UTS_NS_ENABLED", "true"));
  EXPECT_EQ(r.SystemHostname(), "sysname");
  // Dropping the cached name makes the resolver look at the variable again.
  r.ResetCache();
  EXPECT_EQ(r.SystemHostname(), "");
}

// An error yields an empty name that is not cached: the second call asks again and succeeds, which
// makes two system calls.
TEST_F(Fixture, SystemFailureIsEmptyAndRetried) {
  system_err_ = platform::NewError("uname failed");
  Resolver r = Make();
  EXPECT_EQ(r.Hostname(), "");
  system_err_ = platform::Error();
  EXPECT_EQ(r.Hostname(), "sysname");
  EXPECT_EQ(system_calls_, 2);
}

// The file stays the same throughout, so each thread must see the same name however lookups and
// resets interleave.
TEST_F(Fixture, ConcurrentCallers) {
  ZunderbyMachineIdentityProto id;
  id.set_fqdn("abc1.prod.example");
  WriteIdentity(id);
  Resolver r = Make();
  std::vector<std::string> got(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < got.size(); ++i) {
    threads.emplace_back([&r, &got, i] {
      // Each thread writes only its own preallocated element, so the vector needs no lock; the
      // joins below come before the reads.
      got[i] = r.Hostname();
      // Threads 1, 3, 5 and 7 clear the cache while others may be reading it.
      if (i % 2) r.ResetCache();
    });
  }
  for (auto& t : threads) t.join();
  for (const std::string& g : got) EXPECT_EQ(g, "abc1.prod.example");
}

TEST(Startup, QueuesCacheReset) {
  int n = 0;
  for (const auto& e : zunderby::internal::InitQueue()) {
    // The suffix is 15 characters long. The size test must come first, because for a shorter path
    // the unsigned subtraction would wrap and substr would throw.
    n += e.caller_file.size() >= 15 &&
         e.caller_file.substr(e.caller_file.size() - 15) == "hostnameinit.cc";
  }
  EXPECT_EQ(n, 1);
}

// Field numbers and types decide how stored records are decoded, so a change to one of them must
// fail here.
TEST(Schema, MachineIdentity) {
  const auto* d = ZunderbyMachineIdentityProto::descriptor();
  EXPECT_EQ(d->file()->name(), "logs/proto/security/prodid/core/machine_identity.proto");
  EXPECT_EQ(d->full_name(), "security_prodid.ZunderbyMachineIdentityProto");
  struct Field {
    int number;
    google::protobuf::FieldDescriptor::Type type;
    bool repeated;
  } fields[] = {
      {1, google::protobuf::FieldDescriptor::TYPE_STRING, false},
      {2, google::protobuf::FieldDescriptor::TYPE_MESSAGE, false},
      {3, google::protobuf::FieldDescriptor::TYPE_BOOL, false},
      {4, google::protobuf::FieldDescriptor::TYPE_STRING, true},
      {5, google::protobuf::FieldDescriptor::TYPE_UINT64, false},
      {6, google::protobuf::FieldDescriptor::TYPE_UINT64, false},
      {7, google::protobuf::FieldDescriptor::TYPE_STRING, true},
      {8, google::protobuf::FieldDescriptor::TYPE_STRING, true},
      {9, google::protobuf::FieldDescriptor::TYPE_ENUM, false},
      {10, google::protobuf::FieldDescriptor::TYPE_BYTES, false},
  };
  // The exact count catches an added field, which the table alone would not notice.
  ASSERT_EQ(d->field_count(), 10);
  for (const auto& f : fields) {
    const auto* fd = d->FindFieldByNumber(f.number);
    ASSERT_NE(fd, nullptr) << f.number;
    EXPECT_EQ(fd->type(), f.type) << f.number;
    EXPECT_EQ(fd->is_repeated(), f.repeated) << f.number;
  }
  EXPECT_EQ(d->FindFieldByNumber(2)->message_type()->full_name(),
            "security.credentials.PrincipalProto");
  const auto& fqdn = d->FindFieldByName("fqdn")->options();
  EXPECT_EQ(fqdn.GetExtension(quelmar::semantic_type), quelmar::ST_NETWORK_ENDPOINT);
  EXPECT_TRUE(fqdn.GetExtension(quelmar::qualifier).is_zunderby());
  EXPECT_TRUE(d->FindFieldByName("serial_number")->options().deprecated());
  EXPECT_EQ(d->FindFieldByName("issue_timestamp")->options().GetExtension(quelmar::semantic_type),
            quelmar::ST_TIMESTAMP);
  EXPECT_EQ(ZunderbyMachineIdentityProto::NetbootInstallerType_Name(
                ZunderbyMachineIdentityProto::RECOVERY_INSTALL),
            "RECOVERY_INSTALL");
  // Looking the wrapper up by name shows that it is registered in the linked binary without naming
  // its C++ type.
  EXPECT_NE(google::protobuf::DescriptorPool::generated_pool()->FindMessageTypeByName(
                "security_prodid.NetbootInstallerTypeProto3Wrapper"),
            nullptr);
}

}  // namespace
}  // namespace zb::hostnameinit
