// Start-up of the logging package.
#include "base/flag/flag.h"
#include "base/importpath/importpath.h"
#include "base/log/settings.h"
#include "base/logsink/logsink.h"
#include "platform/init.h"

namespace zb::log {

void Init() {
  ZB_INIT_ONCE({
    platform::Init();
    flag::Init();
    importpath::Init();
    logsink::Init();
    internal::InitSettings();
  });
}

}  // namespace zb::log
