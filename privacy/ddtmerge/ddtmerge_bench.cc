// Merging two DDT contexts with every part set: the cost a client pays for
// each response that returns a privacy context.
#include <benchmark/benchmark.h>

#include "privacy/ddtmerge/ddtmerge.h"

namespace zb::ddtmerge {
namespace {

namespace cls = ::privacy::data_governance::attributes::classification;
using Acceptance =
    ::privacy::data_governance::attributes::Search::DataSpecs::LumbrelRequestAcceptanceStatus;

// Builds a context from plain numbers, cast to their enums. Sources and tags are appended as
// given, so a repeated number stays repeated until a merge removes it.
DDTContext Full(int conf, int semantic, std::initializer_list<int> sources,
                std::initializer_list<int> tags, int acceptance, int health) {
  DDTContext d;
  d.set_confidentiality(static_cast<cls::Confidentiality>(conf));
  for (int v : sources) d.add_source(static_cast<cls::Source>(v));
  d.set_semantic_context(static_cast<cls::SemanticContext>(semantic));
  for (int v : tags) d.add_dataset_tags(static_cast<cls::DatasetTag>(v));
  d.mutable_custom_search()->add_lumbrel_request_accept_status(static_cast<Acceptance>(acceptance));
  d.mutable_custom_search()->set_has_final_intent_health_fitness(
      static_cast<cls::Category::HasCategory>(health));
  return d;
}

// The inputs overlap and disagree, so each merge has a choice to make: the result has
// confidentiality 3, semantic context 3, sources 2, 3, 4, 5, 7, tags 2, 4, 9, 11, acceptance 2 and
// health 1.
void BM_MergeDDTContext(benchmark::State& state) {
  const DDTContext incoming = Full(1, 3, {5, 2, 5, 7}, {2, 9}, 2, 2);
  const DDTContext existing = Full(3, 4, {3, 2, 4}, {4, 2, 11}, 1, 1);
  for (auto _ : state) {
    // Built and destroyed inside the loop, so the time includes copying the existing context and
    // freeing the result.
    DDTContext merged = MergeDDTContext(&incoming, &existing);
    // Keeps the compiler from dropping a merge whose result is not otherwise used.
    benchmark::DoNotOptimize(merged);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MergeDDTContext);

}  // namespace
}  // namespace zb::ddtmerge
