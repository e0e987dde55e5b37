/*
 * Checks the case-insensitive name match on its own, then the lookup that prefers an exact name.
 */
#include "platform/jsonmember.h"

#include <gtest/gtest.h>

namespace zb::platform {
namespace {

TEST(JsonMember, FoldedNames) {
  struct Case {
    const char* key;
    const char* name;
    bool want;
  };
  const Case cases[] = {
      {"type", "type", true},
      {"Type", "type", true},
      {"TYPE", "type", true},
      {"private_\u212Aey", "private_key", true},  // Kelvin sign
      {"\u017Fecret", "secret", true},            // long s
      {"typ", "type", false},
      {"types", "type", false},
      {"t\u00ffpe", "type", false},
      {"client-id", "client_id", false},
      {"", "", true},
      {"\xff", "\xff", false},  // invalid UTF-8 matches nothing
  };
  // The Kelvin sign takes three bytes in the key yet must use up just one letter of the name.
  for (const Case& c : cases)
    EXPECT_EQ(MemberNameFolds(c.key, c.name), c.want) << c.key << " " << c.name;
}

TEST(JsonMember, ExactNameWinsOverACaseVariant) {
  // "TYPE" sorts before "type", so a lookup that only scanned with folding would return "folded"
  // here.
  const auto j = nlohmann::json::parse(R"({"TYPE":"folded","type":"exact","Project_Id":"p"})");
  EXPECT_EQ(FindMember(j, "type")->get<std::string>(), "exact");
  EXPECT_EQ(FindMember(j, "project_id")->get<std::string>(), "p");
  EXPECT_EQ(FindMember(j, "client_email"), j.end());
}

}  // namespace
}  // namespace zb::platform
