/*
 * Merges one context into a copy of another, field by field. MergeDDTContext starts from the
 * existing side and touches a field only when the incoming side has something for it. Single
 * values go through helpers that work on plain enum numbers and choose by a precedence table or
 * fixed tests, and the winner is cast back to its enum; repeated sources and tags become sorted
 * unions. In the pairwise helpers the incoming value is the first argument and the existing one
 * the second, which matters when a number is unknown.
 */
#include "privacy/ddtmerge/ddtmerge.h"

#include <algorithm>
#include <array>
#include <vector>

#include "platform/init.h"

namespace zb::ddtmerge {

namespace {

using google::protobuf::RepeatedField;

// Positions in the precedence lists; -1 for a number outside the list.
constexpr std::array<int, 4> kConfidentialityOrder = {0, 1, 2, 3};       // the later wins
// Rank is not numeric order here: 7 sits at position 5, ahead of 5 and 6, so 7 against 5 gives 7.
constexpr std::array<int, 8> kSemanticOrder = {0, 1, 2, 3, 4, 7, 5, 6};  // the earlier wins
constexpr std::array<int, 4> kAcceptanceOrder = {3, 2, 1, 0};            // the first present wins

template <size_t N>
int Position(const std::array<int, N>& order, int v) {
  for (size_t i = 0; i < N; ++i) {
    if (order[i] == v) return static_cast<int>(i);
  }
  return -1;
}

// Incoming values first, each value once, ascending by number.
void DistinctUnion(const RepeatedField<int>& incoming, RepeatedField<int>* result) {
  std::vector<int> all(incoming.begin(), incoming.end());
  all.insert(all.end(), result->begin(), result->end());
  // Sorting brings equal values together, which std::unique needs: {5, 2, 5, 7} and {3, 2, 4}
  // become 2, 3, 4, 5, 7.
  std::sort(all.begin(), all.end());
  all.erase(std::unique(all.begin(), all.end()), all.end());
  result->Clear();
  // AddAlreadyReserved does not grow the field, so the room must be reserved first.
  result->Reserve(static_cast<int>(all.size()));
  for (int v : all) result->AddAlreadyReserved(v);
}

// For known levels the higher position wins, whichever side it comes from: 1 and 3 give 3.
int MergeConfidentiality(int x, int y) {
  const int px = Position(kConfidentialityOrder, x);
  const int py = Position(kConfidentialityOrder, y);
  if (px < 0) return y;  // an unknown incoming level never lowers the existing one
  if (py < 0) return x;  // nor does an unknown existing one outweigh a known level
  return py >= px ? y : x;
}

// The values 0 and 2 are settled before the table is asked, so 2 against 5 gives 5 although 2
// stands earlier in it. Past those tests the earlier position wins: 3 against 4 gives 3.
int MergeSemantic(int x, int y) {
  if (x == 0) return y;
  if (y == 0) return x;
  if (x == 2) return y;
  if (y == 2) return x;
  const int px = Position(kSemanticOrder, x);
  const int py = Position(kSemanticOrder, y);
  if (px < 0) return y;
  if (py < 0) return x;
  return px < py ? x : y;
}

// Tries 3, 2, 1 and 0 in turn and returns the first found on either side, so {2} and {1} give 2.
// Numbers outside the table are passed over, and two empty lists give 0.
int MergeAcceptance(const RepeatedField<int>& incoming, const RepeatedField<int>& existing) {
  for (int v : kAcceptanceOrder) {
    if (std::find(incoming.begin(), incoming.end(), v) != incoming.end() ||
        std::find(existing.begin(), existing.end(), v) != existing.end()) {
      return v;
    }
  }
  return 0;
}

// 1 on either side beats 2, so an incoming 2 cannot replace an existing 1.
int MergeHealth(int x, int y) {
  if (x == 1 || y == 1) return 1;
  if (x == 2 || y == 2) return 2;
  return 0;
}

}  // namespace

DDTContext MergeDDTContext(const DDTContext* incoming, const DDTContext* existing) {
  if (existing == nullptr) return incoming != nullptr ? *incoming : DDTContext();
  DDTContext result = *existing;
  if (incoming == nullptr) return result;

  // Without the presence check an unset field would be read as its default and then marked as set
  // in the result.
  if (incoming->has_confidentiality()) {
    result.set_confidentiality(
        static_cast<::privacy::data_governance::attributes::classification::Confidentiality>(
            MergeConfidentiality(incoming->confidentiality(), result.confidentiality())));
  }
  // When nothing comes in, the existing list is left as it is, neither sorted nor freed of
  // duplicates.
  if (incoming->source_size() > 0) DistinctUnion(incoming->source(), result.mutable_source());
  if (incoming->has_semantic_context()) {
    result.set_semantic_context(
        static_cast<::privacy::data_governance::attributes::classification::SemanticContext>(
            MergeSemantic(incoming->semantic_context(), result.semantic_context())));
  }
  if (incoming->dataset_tags_size() > 0)
    DistinctUnion(incoming->dataset_tags(), result.mutable_dataset_tags());
  if (incoming->has_custom_search()) {
    const DDTContext::CustomSearch& in = incoming->custom_search();
    if (in.lumbrel_request_accept_status_size() > 0) {
      // Asking for the mutable part creates it, so this waits until there is a status to store.
      DDTContext::CustomSearch* out = result.mutable_custom_search();
      const int v =
          MergeAcceptance(in.lumbrel_request_accept_status(), out->lumbrel_request_accept_status());
      // The list may be cleared only now, since the merge above reads it; the result holds a
      // single status.
      out->clear_lumbrel_request_accept_status();
      out->add_lumbrel_request_accept_status(
          static_cast<::privacy::data_governance::attributes::Search::DataSpecs::
                          LumbrelRequestAcceptanceStatus>(v));
    }
    if (in.has_has_final_intent_health_fitness()) {
      DDTContext::CustomSearch* out = result.mutable_custom_search();
      out->set_has_final_intent_health_fitness(
          static_cast<
              ::privacy::data_governance::attributes::classification::Category::HasCategory>(
              MergeHealth(in.has_final_intent_health_fitness(),
                          out->has_final_intent_health_fitness())));
    }
  }
  return result;
}

void Init() {
  ZB_INIT_ONCE({ platform::Init(); });
}

}  // namespace zb::ddtmerge
