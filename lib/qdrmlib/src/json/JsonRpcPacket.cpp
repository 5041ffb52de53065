/*
 * An object passes with a non-null method and id, plus either a jsonrpc equal to "2.0" or, when
 * jsonrpc is null, a non-null version.
 */
#include "qdrmlib/json/JsonRpcPacket.h"

namespace qdrm::json {

bool ValidateJsonRPCPacket(ConstValueReference packet) {
    if (!packet->IsObject()) return false;
    const ConstValueReference jsonrpc = packet["jsonrpc"];
    if (!jsonrpc->IsNull()) {
        if (!(jsonrpc == "2.0")) return false;
    } else if (packet["version"]->IsNull()) {
        return false;
    }
    if (packet["method"]->IsNull()) return false;
    return !packet["id"]->IsNull();
}

}  // namespace qdrm::json
