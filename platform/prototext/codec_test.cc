/*
 * Exercises encoding, decoding and merging through the wrappers, with generated messages that have
 * required fields, extensions and proto3 strings. Most cases capture standard error around the
 * call, so a failure must show up in the returned error and nowhere else. The silence depends on
 * the log handler being installed before the tests run. The exact error texts are compared, so
 * rewording one in the codec means changing it here too.
 */
#include "platform/prototext/codec.h"

#include <string>

#include <gtest/gtest.h>

#include <google/protobuf/stubs/logging.h>

#include "prototext/testdata/text2.pb.h"
#include "prototext/testdata/text3.pb.h"

namespace zb::prototext {
namespace {

using tailwick::test::Req2;

TEST(Marshal, MissingRequiredFieldsAreAnErrorNamingThem) {
  struct Case {
    const char* name;
    void (*set)(Req2*);
    std::string want;
  };
  const Case cases[] = {
      {"nothing set", [](Req2*) {},
       "proto: required fields not set in tailwick.test.Req2: id, part"},
      {"nested required",
       [](Req2* m) {
         m->set_id(1);
         m->mutable_part();
         m->add_parts()->set_key("k");
         // The first element of parts has its key and the second does not, so only parts[1].key
         // may be reported, next to the singular part.key.
         m->add_parts();
       },
       "proto: required fields not set in tailwick.test.Req2: part.key, parts[1].key"},
      {"in an extension",
       [](Req2* m) {
         m->set_id(1);
         m->mutable_part()->set_key("k");
         // Creating the extension is enough to make its own required key count as missing; its
         // path is written in parentheses.
         m->MutableExtension(tailwick::test::part_ext);
       },
       "proto: required fields not set in tailwick.test.Req2: (tailwick.test.part_ext).key"},
  };
  for (const auto& c : cases) {
    Req2 m;
    c.set(&m);
    testing::internal::CaptureStderr();
    auto r = Marshal(m);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << c.name;
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().message(), c.want) << c.name;
  }
}

TEST(MarshalUnmarshal, RoundTrip) {
  Req2 m;
  m.set_id(7);
  m.mutable_part()->set_key("k");
  m.SetExtension(tailwick::test::alpha, "a");
  auto bytes = Marshal(m);
  ASSERT_TRUE(bytes.ok()) << bytes.error().message();
  EXPECT_EQ(*bytes, m.SerializeAsString());
  Req2 back;
  back.set_zero(3);  // replaced, not merged
  ASSERT_FALSE(Unmarshal(*bytes, &back));
  EXPECT_EQ(back.SerializeAsString(), *bytes);
  EXPECT_FALSE(back.has_zero());

  // An empty message encodes to no bytes and decodes from none.
  tailwick::test::All3 empty;
  auto none = Marshal(empty);
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(*none, "");
  EXPECT_FALSE(Unmarshal("", &empty));
}

TEST(Unmarshal, FailuresAreErrorsAndNeverLogged) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string want;
  };
  // A tag is the field number shifted left by three plus the wire type: 0x08 is field 1 as a
  // varint with no value after it, and 0x0f is field 1 with wire type 7, which does not exist. In
  // the length case five bytes are announced and two follow; the literal is split because "\x05ab"
  // would be read as one long hex escape.
  const Case cases[] = {
      {"truncated varint", "\x08",
       "proto: cannot parse invalid wire-format data for tailwick.test.All3"},
      {"bad wire type", "\x0f",
       "proto: cannot parse invalid wire-format data for tailwick.test.All3"},
      {"length past the end",
       "\x72\x05"
       "ab",
       "proto: cannot parse invalid wire-format data for tailwick.test.All3"},
      // The library itself logs on a proto3 string that is not UTF-8.
      {"invalid UTF-8 in a string", "\x72\x01\xff",
       "proto: cannot parse invalid wire-format data for tailwick.test.All3"},
  };
  for (const auto& c : cases) {
    tailwick::test::All3 m;
    testing::internal::CaptureStderr();
    auto err = Unmarshal(c.bytes, &m);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << c.name;
    ASSERT_TRUE(err) << c.name;
    EXPECT_EQ(err.message(), c.want) << c.name;
  }

  Req2 partial;
  // These bytes set id to 1 and nothing else: the wire form is valid, so the failure comes from
  // the required-field check after parsing.
  auto err = Unmarshal("\x08\x01", &partial);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "proto: required fields not set in tailwick.test.Req2: part");
  EXPECT_EQ(partial.id(), 1);  // what was decoded stays
}

TEST(Merge, KeepsWhatTheMessageHeldAndFailsAsUnmarshal) {
  Req2 m;
  m.set_zero(3);
  m.mutable_part()->set_key("k");
  Req2 more;
  more.set_id(9);
  // more lacks the required part, so it is encoded with the partial call. The merge still succeeds
  // because the check looks at m after merging, and m already had part.
  ASSERT_FALSE(Merge(more.SerializePartialAsString(), &m));
  EXPECT_EQ(m.id(), 9);
  EXPECT_EQ(m.zero(), 3);
  EXPECT_EQ(m.part().key(), "k");

  testing::internal::CaptureStderr();
  tailwick::test::All3 all;
  auto err = Merge("\x72\x05"
                   "ab",
                   &all);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "proto: cannot parse invalid wire-format data for tailwick.test.All3");

  Req2 partial;
  err = Merge("\x08\x01", &partial);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "proto: required fields not set in tailwick.test.Req2: part");
}

TEST(Marshal, LibraryMessagesNeverReachStandardError) {
  // Encoding a proto3 string that is not UTF-8 makes the library log.
  tailwick::test::All3 m;
  m.set_s("\xff");
  testing::internal::CaptureStderr();
  auto r = Marshal(m);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  // The bad string is only worth a log message to the library when encoding, so Marshal succeeds;
  // decoding the same kind of string fails above.
  EXPECT_TRUE(r.ok());
}

TEST(LibraryLogDeathTest, FatalMessagesReachStandardErrorInOneLine) {
  testing::internal::CaptureStderr();
  GOOGLE_LOG(ERROR) << "an error of the library";
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  // The library throws after a fatal message; nothing catches it in the tool.
  EXPECT_DEATH([]() noexcept { GOOGLE_LOG(FATAL) << "check failed: inner"; }(),
               "^\\[libprotobuf FATAL [^:\n]*:[0-9]+\\] check failed: inner\n");
}

}  // namespace
}  // namespace zb::prototext
