/*
 * Checks the descriptor helpers against the schema files linked into the test binary. Expected
 * positions, counts and names are written out by hand, so adding or moving a declaration in those
 * schemas means updating the numbers here. Several checks compare addresses rather than contents,
 * because the helpers promise the same kept object on later calls. Gunzip undoes the compressed
 * form so that it can be compared with the raw descriptor.
 */
#include "platform/prototext/descriptors.h"

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <google/protobuf/descriptor.pb.h>
#include <gtest/gtest.h>

#include "platform/gzip.h"
#include "prototext/testdata/service.pb.h"
#include "prototext/testdata/text2.pb.h"
#include "prototext/testdata/text3.pb.h"

namespace zb::prototext {
namespace {

using google::protobuf::DescriptorPool;
using google::protobuf::FileDescriptor;

const FileDescriptor* Text3() { return tailwick::test::All3::descriptor()->file(); }
const FileDescriptor* ServiceFile() {
  return DescriptorPool::generated_pool()->FindFileByName("prototext/testdata/service.proto");
}

std::string Gunzip(const std::string& gz) {
  // A registered file is small; the bound only guards the test.
  zb::platform::Result<std::string> out = zb::platform::GzipDecompress(gz, 1 << 24);
  EXPECT_TRUE(out.ok()) << out.error().message();
  // An empty string after a failed expansion lets the calling test go on to its own comparison
  // instead of reading a missing value.
  return out.ok() ? *out : std::string();
}

TEST(MethodOptions, FrameworkOptionsSurviveAsUnknownFields) {
  const auto* svc = DescriptorPool::generated_pool()->FindServiceByName("tailwick.test.Svc");
  ASSERT_NE(svc, nullptr);
  struct Case {
    const char* method;
    int security, request, response;
    std::string legacy;
  };
  // Plain stands for a method whose options all read as their defaults: zero for the numbers and
  // an empty string for the type name.
  const Case cases[] = {
      {"Plain", NONE, UNCOMPRESSED, UNCOMPRESSED, ""},
      {"Secure", PRIVACY_AND_INTEGRITY, UNCOMPRESSED, UNCOMPRESSED, ""},
      {"Legacy", STRONG_PRIVACY_AND_INTEGRITY, UNCOMPRESSED, UNCOMPRESSED,
       "zunderby.protobuf.Empty"},
      {"Compressed", INTEGRITY, FENNICK_COMPRESSED, FENNICK_COMPRESSED, ""},
  };
  for (const auto& c : cases) {
    const auto* m = svc->FindMethodByName(c.method);
    ASSERT_NE(m, nullptr) << c.method;
    EXPECT_EQ(SecurityLevel(m), c.security) << c.method;
    EXPECT_EQ(RequestFormat(m), c.request) << c.method;
    EXPECT_EQ(ResponseFormat(m), c.response) << c.method;
    EXPECT_EQ(LegacyResultType(m), c.legacy) << c.method;
  }
  // Read straight from the registered options as well; the runtime's own
  // fields stay where they belong.
  const auto* legacy = svc->FindMethodByName("Legacy");
  const auto& opts = legacy->options();
  EXPECT_TRUE(opts.deprecated());
  const auto& unknown = opts.GetReflection()->GetUnknownFields(opts);
  // Only security level and legacy result type are unknown to the runtime; deprecated is a field
  // it knows, so it is not counted here.
  ASSERT_EQ(unknown.field_count(), 2);
  EXPECT_EQ(unknown.field(0).number(), 13);
  EXPECT_EQ(unknown.field(0).varint(), 3u);
  EXPECT_EQ(unknown.field(1).number(), 23);
  // A null method reads as having no options.
  EXPECT_EQ(SecurityLevel(nullptr), NONE);
}

TEST(RawDescriptor, RegisteredFileWithJsonNames) {
  google::protobuf::FileDescriptorProto p;
  ASSERT_TRUE(p.ParseFromString(RawDescriptor(Text3())));
  EXPECT_EQ(p.name(), "prototext/testdata/text3.proto");
  EXPECT_EQ(p.package(), "tailwick.test");
  EXPECT_EQ(p.syntax(), "proto3");
  ASSERT_EQ(p.dependency_size(), 5);
  EXPECT_EQ(p.dependency(0), "google/protobuf/any.proto");
  EXPECT_EQ(p.dependency(4), "tailwick/testroot/rooted.proto");
  int fields = 0;
  // The lambda calls itself for nested messages, which is why it is held in a std::function and
  // captured by reference.
  std::function<void(const google::protobuf::DescriptorProto&)> check = [&](const auto& m) {
    for (const auto& f : m.field()) {
      ++fields;
      EXPECT_TRUE(f.has_json_name()) << f.name();
    }
    for (const auto& n : m.nested_type()) check(n);
  };
  for (const auto& m : p.message_type()) check(m);
  // Without a lower bound the loop above would also pass if it visited no fields at all.
  EXPECT_GT(fields, 50);
  const auto& all3 = p.message_type(1);
  ASSERT_EQ(all3.name(), "All3");
  EXPECT_EQ(all3.field(16).name(), "opt_i32");
  // The JSON name drops each underscore and capitalizes the letter after it: opt_i32 becomes
  // optI32.
  EXPECT_EQ(all3.field(16).json_name(), "optI32");
  EXPECT_EQ(all3.field(22).json_name(), "repMsg");
  EXPECT_EQ(p.message_type(6).field(0).json_name(), "logName");
  // Deterministic: the same bytes every time.
  EXPECT_EQ(RawDescriptor(Text3()), RawDescriptor(Text3()));
}

TEST(RawDescGZIP, StoredGzipOfTheRawDescriptor) {
  const FileDescriptor* files[] = {Text3(), tailwick::test::Req2::descriptor()->file()};
  for (const FileDescriptor* f : files) {
    const std::string& gz = RawDescGZIP(f);
    // A plain gzip header takes 10 bytes and the trailer 8, so anything longer than 18 has deflate
    // data in between.
    ASSERT_GT(gz.size(), 18u) << f->name();
    EXPECT_EQ(static_cast<unsigned char>(gz[0]), 0x1f);
    EXPECT_EQ(static_cast<unsigned char>(gz[1]), 0x8b);
    // With a 10-byte header, byte 10 starts the deflate data. Its lowest bit marks the last block
    // and the next two give the block type, which is 0 for a stored block; 0x06 picks out those
    // two.
    EXPECT_EQ(gz[10] & 0x06, 0) << "first deflate block is not stored";
    EXPECT_EQ(Gunzip(gz), RawDescriptor(f)) << f->name();
    EXPECT_EQ(&RawDescGZIP(f), &gz);  // kept, not recomputed
  }
}

TEST(RawDescGZIP, ConcurrentFirstCallsSeeOneResult) {
  // The test above fills the cells of two other files. Using a third keeps this a real first call
  // even when both tests share a process.
  const FileDescriptor* file = ServiceFile();
  constexpr int kThreads = 8;
  std::atomic<int> ready{0};
  std::vector<const std::string*> got(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      ready.fetch_add(1);
      // Threads spin until all eight have started, so that their calls overlap as closely as
      // possible.
      while (ready.load() < kThreads) {
      }
      got[i] = &RawDescGZIP(file);
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kThreads; ++i) {
    // Addresses are compared because separately computed copies would hold equal bytes and pass a
    // comparison of contents.
    EXPECT_EQ(got[i], got[0]);
    EXPECT_EQ(got[i]->data(), got[0]->data());
  }
  EXPECT_EQ(Gunzip(*got[0]), RawDescriptor(file));
}

TEST(FileInit, BuildsOnceAndResolvesImports) {
  const FileDescriptor* f = FileInit("prototext/testdata/service.proto");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(FileInit("prototext/testdata/service.proto"), f);
  // The pool keeps one descriptor for a file, so reaching it by path, through a service or as an
  // import must give the same pointer.
  EXPECT_EQ(f, DescriptorPool::generated_pool()->FindServiceByName("tailwick.test.Svc")->file());
  ASSERT_EQ(f->dependency_count(), 2);
  EXPECT_EQ(f->dependency(0)->name(), "google/protobuf/descriptor.proto");
  EXPECT_EQ(f->dependency(1), Text3());
  EXPECT_EQ(FileInit("prototext/testdata/none.proto"), nullptr);
  EXPECT_EQ(FileInit("prototext/testdata/service"), nullptr);  // the name carries ".proto"
}

TEST(Registry, FilesNothingReferencesAreRegistered) {
  // Nothing in this binary names the types of unreferenced.proto: they are
  // only there because schema code is linked whole.
  const auto* pool = DescriptorPool::generated_pool();
  const auto* lonely = pool->FindMessageTypeByName("tailwick.test.unref.Lonely");
  ASSERT_NE(lonely, nullptr);
  EXPECT_EQ(lonely->file()->name(), "prototext/testdata/unreferenced.proto");
  // The lookup goes by extended message and field number, so it finds the extension without naming
  // the file that declares it.
  const auto* ext = pool->FindExtensionByNumber(tailwick::test::Req2::descriptor(), 150);
  ASSERT_NE(ext, nullptr);
  EXPECT_EQ(ext->full_name(), "tailwick.test.unref.lonely");
  // A prototype needs the generated class and not only the descriptor, so this shows that the
  // message code was linked too.
  EXPECT_NE(google::protobuf::MessageFactory::generated_factory()->GetPrototype(lonely), nullptr);
  for (const char* name :
       {"tailwick.test.All3", "tailwick.test.TailLogEntriesResponse.SuppressionInfo",
        "tailwick.test.MSet", "tailwick.testroot.Rooted"}) {
    EXPECT_NE(pool->FindMessageTypeByName(name), nullptr) << name;
  }
}

TEST(IndexPath, MessagesAndEnums) {
  using namespace tailwick::test;
  using V = std::vector<int>;
  EXPECT_EQ(IndexPath(Nested::descriptor()), V{0});
  // The braces make a list of one element, 7, and not seven zeros. Longer lists are put in
  // parentheses below because the macro would split its arguments at their commas.
  EXPECT_EQ(IndexPath(TailLogEntriesResponse::descriptor()), V{7});
  EXPECT_EQ(IndexPath(TailLogEntriesResponse::SuppressionInfo::descriptor()), (V{7, 0}));
  EXPECT_EQ(IndexPath(TailLogEntriesResponse::SuppressionInfo::Reason_descriptor()), (V{7, 0, 0}));
  EXPECT_EQ(IndexPath(Outer::Middle::Inner::descriptor()), (V{8, 0, 0}));
  EXPECT_EQ(IndexPath(Outer::Middle::Inner::Deep_descriptor()), (V{8, 0, 0, 0}));
  // Messages and enums are counted apart: Middle is nested message 0 of Outer and Second is its
  // enum 1. A path therefore identifies a declaration only together with its kind.
  EXPECT_EQ(IndexPath(Outer::Second_descriptor()), (V{8, 1}));
  EXPECT_EQ(IndexPath(Color_descriptor()), V{0});
  EXPECT_EQ(IndexPath(LogSeverity_descriptor()), V{1});
}

TEST(Flatten, OrderAndCounts) {
  auto names = [](const auto& v) {
    std::vector<std::string> out;
    for (const auto* d : v) out.push_back(d->full_name());
    return out;
  };
  FlatFile t3 = Flatten(Text3());
  // Nine top-level messages take positions 0 to 8, with Outer last, so nested ones start at 9. Map
  // fields contribute their generated entry messages, such as MStrEntry.
  ASSERT_EQ(t3.messages.size(), 20u);
  EXPECT_EQ(t3.messages[8]->full_name(), "tailwick.test.Outer");
  EXPECT_EQ(t3.messages[9]->full_name(), "tailwick.test.All3.MStrEntry");
  EXPECT_EQ(t3.messages[14]->full_name(), "tailwick.test.MonitoredResource.LabelsEntry");
  EXPECT_EQ(t3.messages[16]->full_name(), "tailwick.test.TailLogEntriesResponse.SuppressionInfo");
  EXPECT_EQ(t3.messages[17]->full_name(), "tailwick.test.Outer.Middle");
  EXPECT_EQ(t3.messages[18]->full_name(), "tailwick.test.Outer.MiddlesEntry");
  // Inner comes after MiddlesEntry although it belongs to Middle, because both children of Outer
  // are listed before Middle is entered.
  EXPECT_EQ(t3.messages[19]->full_name(), "tailwick.test.Outer.Middle.Inner");
  // The two top-level enums lead, then each message's enums in walking order: Reason from message
  // 7 before those of Outer, message 8, and Outer's own before Middle's.
  EXPECT_EQ(names(t3.enums),
            (std::vector<std::string>{"tailwick.test.Color", "tailwick.test.LogSeverity",
                                      "tailwick.test.TailLogEntriesResponse.SuppressionInfo.Reason",
                                      "tailwick.test.Outer.First", "tailwick.test.Outer.Second",
                                      "tailwick.test.Outer.Middle.Mid",
                                      "tailwick.test.Outer.Middle.Inner.Deep"}));
  EXPECT_TRUE(t3.extensions.empty());
  EXPECT_EQ(t3.services, 0);

  FlatFile t2 = Flatten(tailwick::test::Req2::descriptor()->file());
  // Declaration order is kept, not name order: zeta stays ahead of alpha. The extensions declared
  // inside messages follow the top-level ones.
  EXPECT_EQ(names(t2.extensions),
            (std::vector<std::string>{"tailwick.test.zeta", "tailwick.test.alpha",
                                      "tailwick.test.multi", "tailwick.test.part_ext",
                                      "tailwick.test.Holder.beta", "tailwick.test.MSetItem.item"}));
  EXPECT_EQ(Flatten(ServiceFile()).services, 1);
}

}  // namespace
}  // namespace zb::prototext
