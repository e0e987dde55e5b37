// The precedence rules of DDT merging, field by field, and the handling of
// absent contexts and numbers outside the known orders.
#include "privacy/ddtmerge/ddtmerge.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace zb::ddtmerge {
namespace {

namespace cls = ::privacy::data_governance::attributes::classification;
using Acceptance =
    ::privacy::data_governance::attributes::Search::DataSpecs::LumbrelRequestAcceptanceStatus;

// Marks a field that is never set, as opposed to one set to 0. The helpers test for it, so -1
// itself cannot serve as an unknown number in the tables; the negative cases use -3 and -1000
// instead.
constexpr int kUnset = -1;

// For kUnset the setter is not called at all, so has_confidentiality() stays false and a stored 0
// can be told from an absent field. The cast lets numbers without a named value, such as 7 or 99,
// into the field.
DDTContext WithConfidentiality(int v) {
  DDTContext d;
  if (v != kUnset) d.set_confidentiality(static_cast<cls::Confidentiality>(v));
  return d;
}
// Follows the same convention as WithConfidentiality: kUnset leaves the field absent, and any
// other number is stored as it is.
DDTContext WithSemantic(int v) {
  DDTContext d;
  if (v != kUnset) d.set_semantic_context(static_cast<cls::SemanticContext>(v));
  return d;
}

// Each row merges one pair and gives the expected level. Argument order matters only where the
// known order cannot decide: 98 over 99 keeps 99 because 99 is the existing side, while PUBLIC and
// NEED_TO_KNOW give NEED_TO_KNOW either way round. An unknown number over an unset field is not
// stored: 7 over kUnset yields a field that is set, but to UNDEFINED.
TEST(MergeDDTContext, Confidentiality) {
  struct Case {
    int incoming, existing;
    int want;  // kUnset: the field stays unset
  } cases[] = {
      {cls::CONFIDENTIALITY_PUBLIC, cls::CONFIDENTIALITY_NEED_TO_KNOW,
       cls::CONFIDENTIALITY_NEED_TO_KNOW},
      {cls::CONFIDENTIALITY_NEED_TO_KNOW, cls::CONFIDENTIALITY_PUBLIC,
       cls::CONFIDENTIALITY_NEED_TO_KNOW},
      {cls::CONFIDENTIALITY_CONFIDENTIAL, kUnset, cls::CONFIDENTIALITY_CONFIDENTIAL},
      {cls::CONFIDENTIALITY_UNDEFINED, kUnset, cls::CONFIDENTIALITY_UNDEFINED},  // set, also as 0
      {kUnset, cls::CONFIDENTIALITY_CONFIDENTIAL, cls::CONFIDENTIALITY_CONFIDENTIAL},
      {kUnset, kUnset, kUnset},
      // Outside the order: an unknown incoming number keeps the existing
      // value, and a known incoming one wins over an unknown existing one,
      // so an unknown number sent first cannot erase a stricter label.
      {7, cls::CONFIDENTIALITY_NEED_TO_KNOW, cls::CONFIDENTIALITY_NEED_TO_KNOW},
      {-3, cls::CONFIDENTIALITY_CONFIDENTIAL, cls::CONFIDENTIALITY_CONFIDENTIAL},
      {7, kUnset, cls::CONFIDENTIALITY_UNDEFINED},
      {98, 99, 99},
      {cls::CONFIDENTIALITY_NEED_TO_KNOW, 99, cls::CONFIDENTIALITY_NEED_TO_KNOW},
      {cls::CONFIDENTIALITY_PUBLIC, -1000, cls::CONFIDENTIALITY_PUBLIC},
  };
  for (const Case& c : cases) {
    const DDTContext in = WithConfidentiality(c.incoming), ex = WithConfidentiality(c.existing);
    const DDTContext got = MergeDDTContext(&in, &ex);
    SCOPED_TRACE(testing::Message() << c.incoming << " over " << c.existing);
    // Presence is checked apart from the value, because UNDEFINED over kUnset must leave the field
    // set while kUnset over kUnset must not, and the getter alone would not show the difference.
    EXPECT_EQ(got.has_confidentiality(), c.want != kUnset);
    // An unset field reads as its default and not as kUnset, so the value is compared only where
    // one is expected.
    if (c.want != kUnset) {
      EXPECT_EQ(got.confidentiality(), c.want);
    }
  }
}

// Mirrored rows show that the ranking does not depend on which side a value comes from: OTHER wins
// over CONTENT both ways, and 99 replaces METADATA both ways. That second pair is also the case
// where an unknown incoming number is taken over a known existing one, since METADATA gives way
// before the rule for unknown numbers applies.
TEST(MergeDDTContext, SemanticContext) {
  struct Case {
    int incoming, existing, want;
  } cases[] = {
      {cls::CONTEXT_OTHER, cls::CONTEXT_CONTENT, cls::CONTEXT_OTHER},
      {cls::CONTEXT_CONTENT, cls::CONTEXT_OTHER, cls::CONTEXT_OTHER},
      {cls::CONTEXT_CONTENT, cls::CONTEXT_CORE_CONTENT, cls::CONTEXT_CONTENT},
      {cls::CONTEXT_SECURITY_CONFIGURATION, cls::CONTEXT_CONFIGURATION,
       cls::CONTEXT_SECURITY_CONFIGURATION},
      {cls::CONTEXT_ATTRIBUTE, cls::CONTEXT_SECURITY_CONFIGURATION,
       cls::CONTEXT_SECURITY_CONFIGURATION},
      // 0 and METADATA give way to the other side, whatever it is.
      {cls::CONTEXT_UNDEFINED, cls::CONTEXT_ATTRIBUTE, cls::CONTEXT_ATTRIBUTE},
      {cls::CONTEXT_CORE_CONTENT, kUnset, cls::CONTEXT_CORE_CONTENT},
      {cls::CONTEXT_METADATA, 99, 99},
      {99, cls::CONTEXT_METADATA, 99},
      {cls::CONTEXT_METADATA, cls::CONTEXT_OTHER, cls::CONTEXT_OTHER},
      // Outside the order: an unknown incoming number keeps the existing
      // value; a known incoming one wins over an unknown existing one.
      {98, 99, 99},
      {42, cls::CONTEXT_CONTENT, cls::CONTEXT_CONTENT},
      {cls::CONTEXT_OTHER, 42, cls::CONTEXT_OTHER},
      {cls::CONTEXT_ATTRIBUTE, 42, cls::CONTEXT_ATTRIBUTE},
  };
  for (const Case& c : cases) {
    const DDTContext in = WithSemantic(c.incoming), ex = WithSemantic(c.existing);
    const DDTContext got = MergeDDTContext(&in, &ex);
    SCOPED_TRACE(testing::Message() << c.incoming << " over " << c.existing);
    // Every row sets the incoming field, so the merged one must be set too. The case with neither
    // side set follows the loop.
    EXPECT_TRUE(got.has_semantic_context());
    EXPECT_EQ(got.semantic_context(), c.want);
  }
  // Two unset sides must not produce a field set to 0, and an unset incoming field must keep the
  // existing value.
  const DDTContext none, ex = WithSemantic(cls::CONTEXT_CONTENT);
  EXPECT_FALSE(MergeDDTContext(&none, &none).has_semantic_context());
  EXPECT_EQ(MergeDDTContext(&none, &ex).semantic_context(), cls::CONTEXT_CONTENT);
}

// Repeated enum fields are stored as plain ints, so the copy compares directly with a vector
// literal, including order and duplicates.
std::vector<int> Ints(const google::protobuf::RepeatedField<int>& r) {
  return {r.begin(), r.end()};
}

// A non-empty incoming list triggers the union: {5, 2, 5} with {3, 2} gives {2, 3, 5}. Duplicates
// collapse within one side as well as across the two, as {4, 4} on the existing side shows.
TEST(MergeDDTContext, SourcesAndDatasetTagsAreDistinctSortedUnions) {
  DDTContext in, ex;
  for (int v : {5, 2, 5}) in.add_source(static_cast<cls::Source>(v));
  for (int v : {3, 2}) ex.add_source(static_cast<cls::Source>(v));
  for (int v : {9, 1}) in.add_dataset_tags(static_cast<cls::DatasetTag>(v));
  for (int v : {4, 4}) ex.add_dataset_tags(static_cast<cls::DatasetTag>(v));
  const DDTContext got = MergeDDTContext(&in, &ex);
  EXPECT_EQ(Ints(got.source()), (std::vector<int>{2, 3, 5}));
  EXPECT_EQ(Ints(got.dataset_tags()), (std::vector<int>{1, 4, 9}));

  // An empty incoming list leaves the existing one as it is, order and
  // duplicates included.
  DDTContext empty, dup;
  for (int v : {3, 3, 1}) dup.add_source(static_cast<cls::Source>(v));
  EXPECT_EQ(Ints(MergeDDTContext(&empty, &dup).source()), (std::vector<int>{3, 3, 1}));
}

// The two custom_search fields follow different rules. The acceptance lists of both sides shrink
// to a single value, so {2} over {1, 3} gives {3} and not a union, while the health answer is one
// value where YES wins over NO from either side.
TEST(MergeDDTContext, CustomSearch) {
  auto acc = [](std::initializer_list<int> vs) {
    DDTContext d;
    auto* cs = d.mutable_custom_search();
    for (int v : vs) cs->add_lumbrel_request_accept_status(static_cast<Acceptance>(v));
    return d;
  };
  // An unknown status never reaches the result in these rows: {9} with nothing existing becomes
  // {0}, and {9} over {2, 2} becomes {2}. A named value also wins over 0, as {0, 1} over an empty
  // list gives {1}.
  struct AccCase {
    std::vector<int> incoming;
    std::optional<std::vector<int>> existing;  // nullopt: no custom_search
    std::vector<int> want;
  } acc_cases[] = {
      {{2}, std::vector<int>{1, 3}, {3}}, {{1}, std::nullopt, {1}},
      {{9}, std::nullopt, {0}},           {{9}, std::vector<int>{2, 2}, {2}},
      {{0, 1}, std::vector<int>{}, {1}},
  };
  for (const AccCase& c : acc_cases) {
    DDTContext in;
    for (int v : c.incoming)
      in.mutable_custom_search()->add_lumbrel_request_accept_status(static_cast<Acceptance>(v));
    DDTContext ex;
    if (c.existing) {
      // Called for its effect: it makes custom_search present even when the list is empty, which
      // keeps the row with an empty vector distinct from the one with nullopt.
      ex.mutable_custom_search();
      for (int v : *c.existing)
        ex.mutable_custom_search()->add_lumbrel_request_accept_status(static_cast<Acceptance>(v));
    }
    const DDTContext got = MergeDDTContext(&in, &ex);
    ASSERT_TRUE(got.has_custom_search());
    EXPECT_EQ(Ints(got.custom_search().lumbrel_request_accept_status()), c.want);
  }

  // For kUnset the whole custom_search stays absent, not just the answer, so the row NO over
  // kUnset also covers a merge that has to create the message.
  auto health = [](int v) {
    DDTContext d;
    if (v != kUnset) {
      d.mutable_custom_search()->set_has_final_intent_health_fitness(
          static_cast<cls::Category::HasCategory>(v));
    }
    return d;
  };
  // Two unknown answers give UNDEFINED, unlike the 98 over 99 rows of the earlier tables, which
  // keep the existing number.
  struct HealthCase {
    int incoming, existing, want;
  } health_cases[] = {
      {cls::Category::NO, cls::Category::YES, cls::Category::YES},
      {cls::Category::YES, cls::Category::NO, cls::Category::YES},
      {cls::Category::NO, kUnset, cls::Category::NO},
      {7, 8, cls::Category::UNDEFINED},
      {7, cls::Category::NO, cls::Category::NO},
  };
  for (const HealthCase& c : health_cases) {
    const DDTContext in = health(c.incoming), ex = health(c.existing);
    const DDTContext got = MergeDDTContext(&in, &ex);
    EXPECT_TRUE(got.custom_search().has_has_final_intent_health_fitness());
    EXPECT_EQ(got.custom_search().has_final_intent_health_fitness(), c.want)
        << c.incoming << " " << c.existing;
  }

  // The health answer alone leaves the acceptance list alone, and a set
  // custom_search with neither field changes nothing.
  DDTContext ex = acc({1, 3});
  const DDTContext h = health(cls::Category::YES);
  const DDTContext got = MergeDDTContext(&h, &ex);
  // Had the list been merged, it would have shrunk to {3}, as in the first acceptance row.
  EXPECT_EQ(Ints(got.custom_search().lumbrel_request_accept_status()), (std::vector<int>{1, 3}));
  DDTContext bare;
  bare.mutable_custom_search();
  const DDTContext plain;
  EXPECT_FALSE(MergeDDTContext(&bare, &plain).has_custom_search());
}

TEST(MergeDDTContext, AbsentSidesAndUntouchedArguments) {
  DDTContext in, ex;
  in.set_confidentiality(cls::CONFIDENTIALITY_CONFIDENTIAL);
  in.add_source(cls::SOURCE_USER);
  ex.set_confidentiality(cls::CONFIDENTIALITY_NEED_TO_KNOW);
  ex.set_semantic_context(cls::CONTEXT_CONTENT);
  // Taken before the first merge, so the comparisons at the end can show that neither argument was
  // changed.
  const std::string in_bytes = in.SerializeAsString(), ex_bytes = ex.SerializeAsString();

  // An absent side gives a copy of the other one, not an empty context.
  EXPECT_EQ(MergeDDTContext(nullptr, &ex).SerializeAsString(), ex_bytes);
  EXPECT_EQ(MergeDDTContext(&in, nullptr).SerializeAsString(), in_bytes);
  // A set field takes up bytes even when its value is 0, so a size of zero means that the result
  // has no field set.
  EXPECT_EQ(MergeDDTContext(nullptr, nullptr).ByteSizeLong(), 0u);

  // The expected result draws on both sides: the level and the semantic context come from the
  // existing one, and the source from the incoming one, whose lower level loses.
  const DDTContext got = MergeDDTContext(&in, &ex);
  EXPECT_EQ(got.confidentiality(), cls::CONFIDENTIALITY_NEED_TO_KNOW);
  EXPECT_EQ(got.semantic_context(), cls::CONTEXT_CONTENT);
  EXPECT_EQ(Ints(got.source()), (std::vector<int>{cls::SOURCE_USER}));
  EXPECT_EQ(in.SerializeAsString(), in_bytes);
  EXPECT_EQ(ex.SerializeAsString(), ex_bytes);
}

}  // namespace
}  // namespace zb::ddtmerge
