// Where this job sits in the production dependency stack: one layer of a
// fixed table and the source that chose it. A source of higher precedence
// ("FLAG", then "POLICY", then "API", then "DEFAULT") overrides a lower one;
// every refusal and change is logged.
//
//   prodlayer::Set(prodlayer::CloudProducts(), "API");
//   auto [layer, source] = prodlayer::Current();
//
// At start-up the package declares the flag
// production_dependency_layer_override and queues, with the framework's
// start-up registry, the step that makes the flag's layer (or NO_LAYER by
// "DEFAULT") current.
#pragma once

#include <any>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/flag/flag.h"

namespace zb::prodlayer {

class Layer {
 public:
  Layer() = default;
  Layer(std::string name, double value) : name_(std::move(name)), value_(value) {}
  const std::string& Name() const { return name_; }
  double Value() const { return value_; }
  bool operator==(const Layer&) const = default;

 private:
  std::string name_;
  double value_ = 0;
};

// Who set the layer: "FLAG", "POLICY", "API", "DEFAULT" or any other text.
using LayerSourceType = std::string;

inline constexpr std::string_view kSourceFlag = "FLAG";
inline constexpr std::string_view kSourcePolicy = "POLICY";
inline constexpr std::string_view kSourceAPI = "API";
inline constexpr std::string_view kSourceDefault = "DEFAULT";

// The table, in order: UNKNOWN_LAYER -1, CLUSTER_BOOTSTRAP_BACKPACK 10,
// CLUSTER_NETWORK_FABRIC 20, CLUSTER_SCOPED_BASE 30, BACKBONE_NETWORK 40,
// CROSS_CLUSTER_INFRASTRUCTURE 50, CLOUD_PRODUCTS 60, PER_PA_INFRA 70,
// APPLICATION 80, NO_LAYER 99999.
const std::vector<Layer>& Layers();
Layer UnknownLayer();
Layer ClusterBootstrapBackpack();
Layer ClusterNetworkFabric();
Layer ClusterScopedBase();
Layer BackboneNetwork();
Layer CrossClusterInfrastructure();
Layer CloudProducts();
Layer PerPAInfra();
Layer Application();
Layer NoLayer();

// Asks to make `layer` current on behalf of `source`. Refusals (UNKNOWN_LAYER,
// a source of lower precedence, a name outside the table) are logged and
// change nothing. The table's value is stored, not the one passed in.
void Set(const Layer& layer, const LayerSourceType& source);

// The current layer and its source: UNKNOWN_LAYER and "" until set.
std::pair<Layer, LayerSourceType> Current();

// The value of the flag production_dependency_layer_override.
class LayerFlag : public flag::Value {
 public:
  // A table name, exactly; anything else holds UNKNOWN_LAYER and fails with
  // INVALID_ARGUMENT "unknown layer: <text>, set to UNKNOWN_LAYER".
  platform::Error Set(std::string_view text) override;
  // A copy of the held Layer.
  std::any Get() const override;
  std::string String() const override;
  Layer layer() const;

 private:
  mutable std::mutex mu_;
  Layer l_ = UnknownLayer();
};

void Init();

namespace internal {
// The flag's value holder, declared by Init.
LayerFlag* Flag();
// The start-up step queued by Init.
void InitLayerFromFlag();
// Back to UNKNOWN_LAYER with the empty source.
void ResetForTest();
}  // namespace internal

}  // namespace zb::prodlayer
