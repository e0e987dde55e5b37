// The process-wide list of tag keys that a program carries as layer-local:
// accepted from incoming calls and passed on within this layer, though not
// globally propagated. The veltrum start-up hook reads the list once.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace zb::layerlocal {

// Appends `keys`, in order, to the registered list. A key registered twice
// ends the process when the veltrum hook builds its key sets.
void RegisterTags(const std::vector<std::string>& keys);

// Gives the list instead of the registry when installed; an empty function
// removes the provider.
using Provider = std::function<std::vector<std::string>()>;
void SetProvider(Provider provider);

// The provider's list when one is installed, else the registered keys in
// registration order.
std::vector<std::string> RegisteredTags();

void Init();

}  // namespace zb::layerlocal
