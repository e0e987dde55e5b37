/*
 * Fills the parser's marker slot with Report, which passes type and field on; Init sets up the
 * platform and detection first, so the handler is installed last.
 */
#include "base/prototextreporting/prototextreporting.h"

#include <string_view>

#include "base/prototextdetection/prototextdetection.h"
#include "platform/init.h"

namespace zb::prototextreporting {
namespace {

void Report(std::string_view type, std::string_view field) {
  prototextdetection::DefaultConfig().ReportSilentMarker(type, field);
}

}  // namespace

void Init() {
  ZB_INIT_ONCE({
    platform::Init();
    prototextdetection::Init();
    prototextdetection::SetMarkerHandler(Report);
  });
}

}  // namespace zb::prototextreporting
