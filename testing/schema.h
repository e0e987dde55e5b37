// Expectations on the process-wide schema registry.
//
//   ExpectFileDeclares("net/base/qos.proto",
//                      {.messages = {"net_base.qos.TrafficClassValue"},
//                       .enums = {"net_base.qos.TrafficClass"}});
#pragma once

#include <string>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

namespace zb::testutil {

struct Declarations {
  // Full names, nested ones included. The defaults let a call name only the
  // kinds it needs without a missing-initializer warning.
  std::vector<std::string> messages = {};
  std::vector<std::string> enums = {};
  std::vector<std::string> services = {};
};

// Expects `file` to be registered under its path and every full name in `d`
// to be registered and declared by that very file.
inline void ExpectFileDeclares(const std::string& file, const Declarations& d) {
  SCOPED_TRACE("schema file " + file);
  const auto* pool = google::protobuf::DescriptorPool::generated_pool();
  const google::protobuf::FileDescriptor* f = pool->FindFileByName(file);
  ASSERT_NE(f, nullptr) << file << " is not registered";
  auto expect_in_file = [&](const auto* desc, const std::string& name, const char* kind) {
    if (desc == nullptr) {
      ADD_FAILURE() << kind << " " << name << " is not registered";
    } else {
      EXPECT_EQ(desc->file(), f) << kind << " " << name << " is declared by "
                                 << desc->file()->name();
    }
  };
  for (const std::string& n : d.messages)
    expect_in_file(pool->FindMessageTypeByName(n), n, "message");
  for (const std::string& n : d.enums) expect_in_file(pool->FindEnumTypeByName(n), n, "enum");
  for (const std::string& n : d.services) expect_in_file(pool->FindServiceByName(n), n, "service");
}

}  // namespace zb::testutil
