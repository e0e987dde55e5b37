/*
 * Keeps one process-wide layer and the source that chose it, behind a reader-writer lock. Set runs
 * a request through the UNKNOWN_LAYER check, the precedence check and the table lookup, in that
 * order, and stores only a row of the table. The flag's holder has its own lock and value, which
 * reaches the shared state only when InitLayerFromFlag copies it at start-up. Init has to run
 * before that, since it declares the flag and queues the step.
 */
#include "env/prodlayer/prodlayer.h"

#include <shared_mutex>

#include "base/log/log.h"
#include "base/status/status.h"
#include "base/zunderby/zunderby.h"
#include "platform/init.h"

namespace zb::prodlayer {
namespace {

constexpr status::Code kInvalidArgument = 3;

constexpr char kFlagName[] = "production_dependency_layer_override";
constexpr char kFlagUsage[] =
    "Override where this job sits in the production dependency stack. "
    "The layers and how to choose one are described at "
    "https://docs.zunderby.internal/production/dependency-layers.";

// Exact, case-sensitive match. The pointer stays valid because the table is const and is not
// freed.
const Layer* Find(std::string_view name) {
  for (const Layer& l : Layers()) {
    if (l.Name() == name) return &l;
  }
  return nullptr;
}

struct State {
  std::shared_mutex mu;
  Layer layer = UnknownLayer();
  LayerSourceType source;
};

// Built on first use and not destroyed, so it still works while statics are torn down at exit.
State& GetState() {
  static State* s = new State;
  return *s;
}

LayerFlag* g_flag = nullptr;

// Whether `next` may replace a layer that `current` set.
bool Overrides(const LayerSourceType& next, const LayerSourceType& current) {
  if (next == current || next == kSourceFlag) return true;
  if (next == kSourcePolicy) return current == kSourceAPI || current == kSourceDefault;
  if (next == kSourceAPI) return current == kSourceDefault;
  // "CUSTOM" over "DEFAULT" ends here: a source outside the four replaces only itself once a layer
  // is set.
  return false;
}

}  // namespace

const std::vector<Layer>& Layers() {
  static const std::vector<Layer>* table = new std::vector<Layer>{
      {"UNKNOWN_LAYER", -1},
      {"CLUSTER_BOOTSTRAP_BACKPACK", 10},
      {"CLUSTER_NETWORK_FABRIC", 20},
      {"CLUSTER_SCOPED_BASE", 30},
      {"BACKBONE_NETWORK", 40},
      {"CROSS_CLUSTER_INFRASTRUCTURE", 50},
      {"CLOUD_PRODUCTS", 60},
      {"PER_PA_INFRA", 70},
      {"APPLICATION", 80},
      {"NO_LAYER", 99999},
  };
  return *table;
}

// These accessors index the table by position, so a row inserted or moved there shifts them.
Layer UnknownLayer() { return Layers()[0]; }
Layer ClusterBootstrapBackpack() { return Layers()[1]; }
Layer ClusterNetworkFabric() { return Layers()[2]; }
Layer ClusterScopedBase() { return Layers()[3]; }
Layer BackboneNetwork() { return Layers()[4]; }
Layer CrossClusterInfrastructure() { return Layers()[5]; }
Layer CloudProducts() { return Layers()[6]; }
Layer PerPAInfra() { return Layers()[7]; }
Layer Application() { return Layers()[8]; }
Layer NoLayer() { return Layers()[9]; }

void Set(const Layer& layer, const LayerSourceType& source) {
  State& s = GetState();
  std::unique_lock<std::shared_mutex> l(s.mu);
  // Compares name and value, so {UNKNOWN_LAYER, 5} passes here and can end up stored as the -1
  // row.
  if (layer == UnknownLayer()) {
    log::Errorf("Cannot set layer to UnknownLayer with source %s", source);
    return;
  }
  // Only the layer decides this, not the source: while it is UNKNOWN_LAYER, the precedence check
  // is skipped.
  const bool was_set = !(s.layer == UnknownLayer());
  if (was_set && !Overrides(source, s.source)) {
    log::Infof(
        "layer %s already set by higher precedence source %s, ignoring new layer %s set by %s",
        s.layer.Name(), s.source, layer.Name(), source);
    return;
  }
  const Layer* row = Find(layer.Name());
  if (row == nullptr) {
    log::Errorf("unknown layer: %s from source %s; keeping layer %s", layer.Name(), source,
                s.layer.Name());
    return;
  }
  if (was_set) {
    log::Infof("overriding current layer (%s) set by %s with new layer (%s) set by %s",
               s.layer.Name(), s.source, row->Name(), source);
  }
  s.layer = *row;
  s.source = source;
  log::Infof("layer successfully set to %s with source %s", row->Name(), source);
}

std::pair<Layer, LayerSourceType> Current() {
  State& s = GetState();
  std::shared_lock<std::shared_mutex> l(s.mu);
  return {s.layer, s.source};
}

platform::Error LayerFlag::Set(std::string_view text) {
  std::lock_guard<std::mutex> l(mu_);
  if (const Layer* row = Find(text)) {
    l_ = *row;
    return platform::Error();
  }
  // A failed parse still changes the value: after APPLICATION, the text "application" leaves
  // UNKNOWN_LAYER.
  l_ = UnknownLayer();
  return status::Err(
      status::Newf(kInvalidArgument, "unknown layer: %s, set to UNKNOWN_LAYER", text));
}

Layer LayerFlag::layer() const {
  std::lock_guard<std::mutex> l(mu_);
  return l_;
}

std::any LayerFlag::Get() const { return layer(); }

std::string LayerFlag::String() const { return layer().Name(); }

namespace internal {

LayerFlag* Flag() { return g_flag; }

void InitLayerFromFlag() {
  const Layer flagged = g_flag ? g_flag->layer() : UnknownLayer();
  {
    // Writes past the precedence check, so a layer set before start-up gives way even to DEFAULT.
    // The lock is released before Set, which takes the same non-recursive mutex.
    State& s = GetState();
    std::unique_lock<std::shared_mutex> l(s.mu);
    s.layer = flagged;
  }
  if (flagged == UnknownLayer()) {
    Set(NoLayer(), std::string(kSourceDefault));
  } else {
    Set(flagged, std::string(kSourceFlag));
  }
}

void ResetForTest() {
  State& s = GetState();
  std::unique_lock<std::shared_mutex> l(s.mu);
  s.layer = UnknownLayer();
  s.source.clear();
}

}  // namespace internal

void Init() {
  // The raw pointer is taken before ownership moves to the flag registry; InitLayerFromFlag reads
  // the flag through it.
  ZB_INIT_ONCE({
    platform::Init();
    flag::Init();
    log::Init();
    status::Init();
    zunderby::Init();
    auto value = std::make_unique<LayerFlag>();
    g_flag = value.get();
    flag::Var(std::move(value), kFlagName, kFlagUsage);
    zunderby::RegisterInit(internal::InitLayerFromFlag);
  });
}

}  // namespace zb::prodlayer
