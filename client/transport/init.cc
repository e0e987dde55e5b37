/*
 * Brings up the packages that dialling relies on, the platform first and the client packages after
 * it.
 */
#include "platform/init.h"
#include "client/metadata/metadata.h"
#include "client/transport/creds/creds.h"
#include "client/transport/dca/dca.h"
#include "client/transport/dial.h"

namespace zb::transport {

void Init() {
  ZB_INIT_ONCE({
    platform::Init();
    metadata::Init();
    dca::Init();
    creds::Init();
  });
}

}  // namespace zb::transport
