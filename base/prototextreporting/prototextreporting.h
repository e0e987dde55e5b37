// Wires the reporting of debug text markers: once started, a text parser
// that meets the marker reports through the default detection configuration.
#pragma once

namespace zb::prototextreporting {

void Init();

}  // namespace zb::prototextreporting
