/*
 * Pins the wire bytes, required-field errors, oneof behaviour, enum numbering and registered
 * descriptors of the principal messages. The encoding and decoding tests go through zb::prototext
 * and compare with hand-written bytes, while the enum and registration tests read the generated
 * descriptors by reflection. Each test builds its own messages and shares no state with the
 * others, so they can run in any order.
 */
#include <string>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <gtest/gtest.h>

#include "platform/prototext/codec.h"
#include "platform/prototext/text.h"
#include "security/credentials/proto/principal.pb.h"
#include "storage/quelmar/annotations/proto/semantic_annotations.pb.h"
#include "testing/schema.h"

namespace security::credentials {
namespace {

// A failed Marshal is recorded by EXPECT_TRUE without stopping the test, and the empty string
// returned then also fails the caller's comparison, since no caller expects empty bytes.
std::string Encode(const google::protobuf::Message& m) {
  auto r = zb::prototext::Marshal(m);
  EXPECT_TRUE(r.ok()) << r.error().message();
  return r.ok() ? *r : "";
}

TEST(Principal, Encodings) {
  PrincipalProto p;
  p.mutable_all_authenticated_users();
  // Field 12 with wire type 2 has the tag 12 * 8 + 2 = 98, or 0x62, and an empty record has length
  // 0. The explicit size 2 keeps the NUL byte, at which a plain C string would end.
  EXPECT_EQ(Encode(p), std::string("\x62\x00", 2));

  p.Clear();
  p.set_scope(PrincipalProto::LDAP_USER);
  EXPECT_EQ(Encode(p), std::string("\x08\x03", 2));
  p.set_scope(PrincipalProto::CLOUD_PRINCIPAL);
  p.mutable_cloud_principal()->set_id("c");
  // Scope 28 is 0x1c. Field 28 has the tag 28 * 8 + 2 = 226, which needs two varint bytes, e2 01;
  // then come length 3 and the id. The literal is split because \x01c would be read as one hex
  // escape.
  EXPECT_EQ(Encode(p), std::string("\x08\x1c\xe2\x01\x03\x0a\x01"
                                   "c",
                                   8));
}

// The first byte of a record gives its field: 0x12 is field 2, 0x72 field 14, 0x52 field 10 and
// 0x5a field 11, while f2 01 is 242 = 30 * 8 + 2, field 30. An empty record counts as present, so
// its missing required fields are reported by path.
TEST(Principal, DecodingChecksRequiredFieldsOfPresentRecords) {
  struct Case {
    const char* name;
    std::string wire;
    std::string err;  // empty: decodes
  } cases[] = {
      // Scope without its record, and two records at once.
      {"scope alone", std::string("\x08\x03", 2), ""},
      {"velkor user and host", std::string("\x12\x02\x08\x07\x72\x03\x0a\x01h", 9), ""},
      {"velkor user without id", std::string("\x12\x00", 2),
       "proto: required fields not set in security.credentials.PrincipalProto: "
       "velkor_user.user_id"},
      {"secret holder without label", std::string("\x52\x00", 2),
       "proto: required fields not set in security.credentials.PrincipalProto: "
       "simple_secret_holder.label"},
      {"signing key without key", std::string("\x5a\x02\x08\x01", 4),
       "proto: required fields not set in security.credentials.PrincipalProto: "
       "signing_key_possessor.serialized_verification_key"},
      // Unknown numbers stay unknown, with no check of their contents.
      {"unknown field", std::string("\xf2\x01\x00", 3), ""},
  };
  for (const auto& c : cases) {
    PrincipalProto p;
    zb::platform::Error err = zb::prototext::Unmarshal(c.wire, &p);
    EXPECT_EQ(err.message(), c.err) << c.name;
  }
  PrincipalProto p;
  // An error is true when set, so this asserts success. The unknown field comes first in the input
  // but last in the re-encoded bytes, as known fields are written before the kept unknown ones.
  ASSERT_FALSE(zb::prototext::Unmarshal(std::string("\xf2\x01\x00\x08\x03", 5), &p));
  EXPECT_EQ(p.scope(), PrincipalProto::LDAP_USER);
  EXPECT_EQ(p.GetReflection()->GetUnknownFields(p).field_count(), 1);
  EXPECT_EQ(Encode(p), std::string("\x08\x03\xf2\x01\x00", 5));
}

TEST(User, DetailIsOneOf) {
  UserProto u;
  u.mutable_velkor_user()->set_user_id(1);
  EXPECT_EQ(u.detail_case(), UserProto::kVelkorUser);
  // Setting one member of the oneof clears the other, so the id 1 set above is gone and reading
  // velkor_user later yields the default 0.
  u.mutable_ldap_user()->set_user_name("alice");
  EXPECT_FALSE(u.has_velkor_user());
  EXPECT_TRUE(u.has_ldap_user());
  EXPECT_EQ(u.detail_case(), UserProto::kLdapUser);
  EXPECT_EQ(u.GetDescriptor()->FindFieldByNumber(4)->name(), "ldap_user");
  u.clear_velkor_user();  // not the current member: nothing changes
  EXPECT_EQ(u.detail_case(), UserProto::kLdapUser);
  EXPECT_EQ(u.ldap_user().user_name(), "alice");
  EXPECT_EQ(u.velkor_user().user_id(), 0);
  u.clear_detail();
  EXPECT_EQ(u.detail_case(), UserProto::DETAIL_NOT_SET);
}

TEST(Principal, EnumNames) {
  const auto* scope = PrincipalProto::PrincipalScope_descriptor();
  // 24 has no enum value, so its name falls back to the decimal number.
  EXPECT_EQ(zb::prototext::EnumString(scope, 24), "24");
  EXPECT_EQ(zb::prototext::EnumString(scope, 21), "CHAT");
  EXPECT_EQ(scope->FindValueByNumber(24), nullptr);
  // Up to 21 a scope is one less than its record's field number; from 25 on
  // they are equal.
  const auto* msg = PrincipalProto::descriptor();
  for (int i = 0; i < scope->value_count(); ++i) {
    const int n = scope->value(i)->number();
    if (n == 0 || n == 23) continue;
    // LDAP_USER, 3, looks up field 4, and CLOUD_PRINCIPAL, 28, looks up field 28. Only the
    // existence of a message-typed field is checked, not that its name matches the scope.
    const auto* f = msg->FindFieldByNumber(n <= 21 ? n + 1 : n);
    ASSERT_NE(f, nullptr) << scope->value(i)->name();
    EXPECT_EQ(f->message_type() != nullptr, true) << f->name();
  }
  EXPECT_TRUE(msg->IsReservedNumber(24));
  EXPECT_EQ(zb::prototext::EnumString(SimpleSecretLabelProto::SecretType_descriptor(), 5), "REKE");
}

TEST(Principal, Registered) {
  const auto* pool = google::protobuf::DescriptorPool::generated_pool();
  const auto* file = pool->FindFileByName("security/credentials/proto/principal.proto");
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->package(), "security.credentials");
  EXPECT_EQ(file->options().GetExtension(quelmar::file_vetting_status), "latest");
  zb::testutil::Declarations declared;
  for (const char* name : {"VelkorUserProto",
                           "VelkorGroupProto",
                           "LdapUserProto",
                           "LdapGroupProto",
                           "QuorlUserProto",
                           "QuorlGroupProto",
                           "ContactGroupProto",
                           "SimpleSecretLabelProto",
                           "SimpleSecretHolderProto",
                           "CapTokenHolderProto",
                           "SigningKeyPossessorProto",
                           "AllAuthenticatedUsersProto",
                           "OAuthConsumerProto",
                           "HostProto",
                           "EmailOwnerProto",
                           "EventProto",
                           "ChatProto",
                           "ResourceRoleProto",
                           "RbacSubjectProto",
                           "RbacRoleProto",
                           "CloudPrincipalProto",
                           "PrincipalProto",
                           "UserProto",
                           "UserPrincipalProto",
                           "PrincipalExpressionProto",
                           "PrincipalExpressionProto.PrincipalDisjunction"}) {
    declared.messages.push_back(std::string("security.credentials.") + name);
  }
  zb::testutil::ExpectFileDeclares("security/credentials/proto/principal.proto", declared);

  // Field annotations.
  const auto* rr = ResourceRoleProto::descriptor();
  // field() takes a zero-based index in declaration order, not a field number.
  EXPECT_EQ(rr->field(2)->name(), "object_part");  // declared before role_id
  const auto& app = rr->FindFieldByName("application_id")->options();
  EXPECT_EQ(app.GetExtension(quelmar::semantic_type), quelmar::ST_KEY);
  EXPECT_EQ(app.GetExtension(quelmar::qualifier).related_field(), 2);
  const auto& obj = rr->FindFieldByName("object_id")->options();
  EXPECT_EQ(obj.GetExtension(quelmar::qualifier).related_field(), 1);
  ASSERT_EQ(obj.GetExtension(quelmar::field_details).semantic_type_size(), 1);
  EXPECT_EQ(obj.GetExtension(quelmar::field_details).semantic_type(0), quelmar::ST_IDENTIFYING_ID);
  const auto& velkor = QuorlUserProto::descriptor()->FindFieldByName("velkor_id")->options();
  EXPECT_EQ(velkor.GetExtension(quelmar::semantic_type), quelmar::ST_VELKOR_ID);
  EXPECT_TRUE(velkor.GetExtension(quelmar::qualifier).is_zunderby());
  EXPECT_TRUE(RbacRoleProto::descriptor()->FindFieldByName("name")->options().deprecated());
  EXPECT_EQ(EmailOwnerProto::descriptor()->field(0)->options().GetExtension(quelmar::semantic_type),
            quelmar::ST_EMAIL_ID);
}

}  // namespace
}  // namespace security::credentials
