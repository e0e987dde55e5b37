// The package's start-up: the trace store, then the distribution fragment
// and the page that show it.
#include "platform/init.h"
#include "base/flag/flag.h"
#include "base/log/log.h"
#include "base/stackdump/stackdump.h"
#include "observe/aclreg/aclreg.h"
#include "observe/lazysafehtml/lazysafehtml.h"
#include "observe/requestz/page_internal.h"
#include "observe/requestz/requestz.h"
#include "observe/requestz/requestz_internal.h"
#include "observe/timeseries/timeseries.h"

namespace zb::requestz {

void Init() {
  ZB_INIT_ONCE({
    zb::log::Init();
    zb::timeseries::Init();
    zb::lazysafehtml::Init();
    zb::flag::Init();
    zb::stackdump::Init();
    zb::aclreg::Init();
    internal::initStore();
    // Made now, so a test runner parses the fragment at once.
    internal::DistTemplate();
    // The page's templates, zone and host name, after the store it shows.
    internal::initPage();
  });
}

}  // namespace zb::requestz
