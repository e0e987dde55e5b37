// The wrapper: null safety, shared immutable parts, merges that replace the
// DDT part instead of changing it, and concurrent use of one wrapper.
#include "privacy/wrapper/wrapper.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "base/flag/flag.h"

namespace zb::wrapper {
namespace {

namespace cls = ::privacy::data_governance::attributes::classification;

// The cast accepts numbers that the enum has no name for. The merge tests below need this to play
// a peer that sends an unknown level such as 7 or 9.
DDTContext Conf(int v) {
  DDTContext d;
  d.set_confidentiality(static_cast<cls::Confidentiality>(v));
  return d;
}

// MergeDDT and Put have no result to check on a null wrapper, so for them the test is that the
// calls return at all.
TEST(Wrapper, NullWrapperIsSafe) {
  const DDTContext d = Conf(1);
  EXPECT_EQ(PrivacyContextWrapper::Get(nullptr), nullptr);
  EXPECT_EQ(PrivacyContextWrapper::GetForResponse(nullptr), nullptr);
  PrivacyContextWrapper::MergeDDT(nullptr, &d);
  PrivacyContextWrapper::Put(nullptr, std::make_shared<PrivacyContext>());
}

TEST(Wrapper, HandsOutSharedParts) {
  PrivacyContextWrapper w;
  EXPECT_EQ(w.Get(), nullptr);
  EXPECT_EQ(w.GetForResponse(), nullptr);

  // A wrapped context with neither part gives an empty context.
  w.Put(std::make_shared<PrivacyContext>());
  // This tells "holds a context with no parts" from "holds nothing": the first gives a non-null
  // empty context, while the untouched wrapper above gave null.
  ASSERT_NE(w.Get(), nullptr);
  EXPECT_FALSE(w.Get()->has_ddt());
  EXPECT_FALSE(w.Get()->has_prequest());

  auto given = std::make_shared<PrivacyContext>();
  *given->mutable_ddt() = Conf(2);
  given->mutable_prequest()->set_origin_associated_product_id(7);
  w.Put(given);
  // Dropping the test's own reference shows that the wrapper keeps the parts alive by itself. The
  // reads below would otherwise touch freed messages.
  given.reset();  // the wrapper keeps what it needs
  PrivacyContextPtr a = w.Get(), b = w.Get(), r = w.GetForResponse();
  // Addresses are compared, not contents: two equal copies would pass a content check, but only a
  // shared part has the same address in both contexts.
  EXPECT_EQ(&a->ddt(), &b->ddt());
  EXPECT_EQ(&a->prequest(), &b->prequest());
  EXPECT_EQ(&a->ddt(), &r->ddt());
  EXPECT_FALSE(r->has_prequest());
  EXPECT_EQ(a->prequest().origin_associated_product_id(), 7);
  EXPECT_EQ(a->SerializeAsString(), b->SerializeAsString());

  // Put replaces whatever was wrapped, so null empties the wrapper. The contexts a, b and r own
  // references of their own and aren't affected.
  w.Put(nullptr);
  EXPECT_EQ(w.Get(), nullptr);
  // Contexts handed out before stay whole.
  EXPECT_EQ(a->ddt().confidentiality(), cls::CONFIDENTIALITY_CONFIDENTIAL);
}

TEST(Wrapper, MergeReplacesTheDDTPart) {
  PrivacyContextWrapper w;
  const DDTContext ntk = Conf(3), pub = Conf(1);
  // The wrapper holds nothing here, so this merge has to create the context as well as its DDT
  // part. No prequest part may appear along with it.
  w.MergeDDT(&pub);  // creates the context and its part
  PrivacyContextPtr before = w.Get();
  ASSERT_NE(before, nullptr);
  EXPECT_EQ(before->ddt().confidentiality(), cls::CONFIDENTIALITY_PUBLIC);
  EXPECT_FALSE(before->has_prequest());

  w.MergeDDT(&ntk);
  EXPECT_EQ(w.Get()->ddt().confidentiality(), cls::CONFIDENTIALITY_NEED_TO_KNOW);
  // The level rose from 1 to 3 in the wrapper, yet the context taken earlier still reads 1,
  // because the merge swapped in a new part and left the old one alone.
  EXPECT_EQ(before->ddt().confidentiality(), cls::CONFIDENTIALITY_PUBLIC);

  // An absent DDT context leaves the labels as they are.
  w.MergeDDT(nullptr);
  EXPECT_EQ(w.Get()->ddt().confidentiality(), cls::CONFIDENTIALITY_NEED_TO_KNOW);
  PrivacyContextWrapper empty;
  // A null DDT context mustn't create an empty part as a side effect, or Get would stop returning
  // null.
  empty.MergeDDT(nullptr);
  EXPECT_EQ(empty.Get(), nullptr);

  // The prequest part survives merges.
  auto pc = std::make_shared<PrivacyContext>();
  pc->mutable_prequest()->set_is_dark_launch_request(true);
  w.Put(pc);
  // Put discarded the earlier DDT part with its level 3, so this merge starts from an empty part
  // and gives level 1. Had the old part survived, the result would still be need-to-know.
  w.MergeDDT(&pub);
  EXPECT_TRUE(w.Get()->prequest().is_dark_launch_request());
  EXPECT_EQ(w.Get()->ddt().confidentiality(), cls::CONFIDENTIALITY_PUBLIC);
}

// The first merge into a wrapper without a DDT part goes through the
// precedence rules against an empty part, as every later one does: what a
// peer sends first is never stored as it came.
TEST(Wrapper, FirstMergeIsIntoAnEmptyPart) {
  using Acceptance =
      ::privacy::data_governance::attributes::Search::DataSpecs::LumbrelRequestAcceptanceStatus;
  auto sources = [](std::initializer_list<int> vs) {
    DDTContext d;
    for (int v : vs) d.add_source(static_cast<cls::Source>(v));
    return d;
  };
  auto acceptance = [](int v) {
    DDTContext d;
    d.mutable_custom_search()->add_lumbrel_request_accept_status(static_cast<Acceptance>(v));
    return d;
  };
  auto health = [](int v) {
    DDTContext d;
    d.mutable_custom_search()->set_has_final_intent_health_fitness(
        static_cast<cls::Category::HasCategory>(v));
    return d;
  };
  // The search part is present but has no fields set. The merged result is expected to have no
  // search part at all, which differs from the input once serialised.
  DDTContext bare_search;
  bare_search.mutable_custom_search();
  struct Step {
    DDTContext incoming, want;
  };
  // The steps of one case run in order on one wrapper. For example, level 7 merges to undefined
  // and a following need-to-know then wins, while level 9 arriving after 2 leaves 2 in place.
  struct Case {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      {"unknown level, then need-to-know",
       {{Conf(7), Conf(cls::CONFIDENTIALITY_UNDEFINED)},
        {Conf(cls::CONFIDENTIALITY_NEED_TO_KNOW), Conf(cls::CONFIDENTIALITY_NEED_TO_KNOW)}}},
      {"unknown level after a known one", {{Conf(2), Conf(2)}, {Conf(9), Conf(2)}}},
      {"sources", {{sources({5, 2, 5}), sources({2, 5})}}},
      {"unknown acceptance", {{acceptance(9), acceptance(0)}}},
      {"unknown health answer", {{health(7), health(cls::Category::UNDEFINED)}}},
      {"empty search part", {{bare_search, DDTContext()}}},
  };
  for (const Case& c : cases) {
    // A wrapper can lack a DDT part in two ways, by holding nothing or by holding only a prequest
    // part. Both have to give the same merge result.
    for (bool with_prequest : {false, true}) {
      SCOPED_TRACE(testing::Message() << c.name << (with_prequest ? ", prequest only" : ""));
      PrivacyContextWrapper w;
      if (with_prequest) {
        auto pc = std::make_shared<PrivacyContext>();
        pc->mutable_prequest()->set_origin_associated_product_id(11);
        w.Put(pc);
      }
      for (const Step& s : c.steps) {
        w.MergeDDT(&s.incoming);
        PrivacyContextPtr got = w.Get();
        ASSERT_NE(got, nullptr);
        ASSERT_TRUE(got->has_ddt());
        // Comparing bytes also checks field presence and the order of repeated values: sources 5,
        // 2, 5 have to come out once each and sorted, as 2, 5.
        EXPECT_EQ(got->ddt().SerializeAsString(), s.want.SerializeAsString());
        EXPECT_EQ(got->has_prequest(), with_prequest);
      }
    }
  }
}

TEST(Wrapper, ConcurrentMergesAndReads) {
  PrivacyContextWrapper w;
  constexpr int kThreads = 8, kRounds = 300;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&w, t] {
      const DDTContext mine = [t] {
        // Levels run from 0 to 3 and repeat across the eight threads, while the sources 1 to 8 are
        // different for each thread.
        DDTContext d = Conf(t % 4);
        d.add_source(static_cast<cls::Source>(t + 1));
        return d;
      }();
      for (int i = 0; i < kRounds; ++i) {
        w.MergeDDT(&mine);
        // Both ways of reading are mixed with the merges. A merge never lowers the level, so after
        // its own merge a thread must see at least its own level, whatever the others did in
        // between.
        PrivacyContextPtr got = (i % 2) ? w.Get() : w.GetForResponse();
        // Reads without the lock: the parts never change in place.
        if (got && got->ddt().confidentiality() < mine.confidentiality())
          ADD_FAILURE() << "label lost";
        (void)got->SerializeAsString();
      }
    });
  }
  for (auto& th : threads) th.join();
  PrivacyContextPtr got = w.Get();
  EXPECT_EQ(got->ddt().confidentiality(), cls::CONFIDENTIALITY_NEED_TO_KNOW);
  // The 2400 merges bring only eight different sources. A lost update would leave fewer, and a
  // missing duplicate check would leave more.
  EXPECT_EQ(got->ddt().source_size(), kThreads);
}

TEST(Wrapper, FlagsDeclaredOffAndReadOnEveryCall) {
  for (const char* name : {"ddt_rpc_propagation", "ddt_trace"}) {
    flag::Flag* f = flag::Lookup(name);
    ASSERT_NE(f, nullptr) << name;
    EXPECT_EQ(f->def_value, "false");
  }
  EXPECT_EQ(flag::Lookup("ddt_trace")->usage,
            "If true, PrivacyContext changes will be added to traces (requestz, orvel)");
  EXPECT_FALSE(PropagationEnabled());
  // flag::Set returns an error, so false means success. The next call must see the new value,
  // which fails if the value is cached at start-up.
  ASSERT_FALSE(flag::Set("ddt_rpc_propagation", "true"));
  EXPECT_TRUE(PropagationEnabled());
  EXPECT_FALSE(TraceEnabled());
  // The flag belongs to the whole process, so it is put back for whatever runs later in the same
  // binary.
  ASSERT_FALSE(flag::Set("ddt_rpc_propagation", "false"));
  EXPECT_FALSE(PropagationEnabled());
}

}  // namespace
}  // namespace zb::wrapper
