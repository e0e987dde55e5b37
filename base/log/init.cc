// Start-up of the logging package.
#include "platform/init.h"
#include "base/build/build.h"
#include "base/flag/flag.h"
#include "base/importpath/importpath.h"
#include "base/log/files.h"
#include "base/log/log.h"
#include "base/log/settings.h"
#include "base/logsink/logsink.h"
#include "base/stackdump/stackdump.h"
#include "base/zunderby/zunderby.h"

namespace zb::log {

namespace internal {
void InitFront(const std::source_location& site);
}  // namespace internal

void Init() {
  ZB_INIT_ONCE({
    platform::Init();
    flag::Init();
    importpath::Init();
    logsink::Init();
    stackdump::Init();
    build::Init();
    zunderby::Init();
    internal::InitSettings();
    internal::Pid();
    internal::ProgramName();
    const std::source_location site = std::source_location::current();
    internal::InitFront(site);
    logsink::AddText(internal::StderrSink());
    logsink::AddText(internal::FileSink());
    // Declares the file flags, starts the flush task, registers the file
    // flush and installs the exit hook.
    internal::InitFiles(site);
    zunderby::RegisterInit(internal::Banner);
  });
}

}  // namespace zb::log
