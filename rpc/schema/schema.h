// Start-up of the internal RPC wire schema and its helpers: the schema files
// register themselves when linked; the helpers need the RPC status spaces,
// the house hash and the schema codec.
#pragma once

namespace zb::rpcschema {

void Init();

}  // namespace zb::rpcschema
