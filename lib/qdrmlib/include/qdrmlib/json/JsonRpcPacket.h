#pragma once
// The shape test of a JSON-RPC request.
#include "qdrmlib/json/ConstValueReference.h"

namespace qdrm::json {

// True for an object with "jsonrpc": "2.0" (or, without a non-null "jsonrpc", a non-null
// "version"), a non-null "method" and a non-null "id".
bool ValidateJsonRPCPacket(ConstValueReference packet);

}  // namespace qdrm::json
