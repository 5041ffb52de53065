// Methods that clients of older versions may still call; they answer that they are gone.
#include "qdrmapi/jsonrpc/JsonRpcApi.h"

namespace qdrm::api {

using http::JsonRpcApiErrorCodes;

void JsonRpcApi::qdrm_connection_remote_set_password(json::ValueReference reply, json::ConstValueReference) {
    JsonSetError(reply, JsonRpcApiErrorCodes::MethodRemoved,
                 "Remote password must now be added as 3rd argument to qdrm_connection_open");
}

void JsonRpcApi::qdrm_connection_remote_add_device(json::ValueReference reply, json::ConstValueReference) {
    JsonSetError(reply, JsonRpcApiErrorCodes::MethodRemoved, "Ostrafil devices are not supported by this API");
}

void JsonRpcApi::qdrm_connection_remote_clear_devices(json::ValueReference reply, json::ConstValueReference) {
    JsonSetError(reply, JsonRpcApiErrorCodes::MethodRemoved, "Ostrafil devices are not supported by this API");
}

}  // namespace qdrm::api
