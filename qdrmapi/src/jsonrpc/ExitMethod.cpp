// qdrm_exit: the service stops a moment after the reply has gone out.
#include "qdrmapi/jsonrpc/JsonHelpers.h"
#include "qdrmapi/jsonrpc/JsonRpcApi.h"
#include "qdrmlib/Log.h"

namespace qdrm::api {

void JsonRpcApi::qdrm_exit(json::ValueReference reply, json::ConstValueReference) {
    QDRM_LOG_INFO("qdrm_exit requested");
    reply["result"] = true;
    JsonHelpers::QueueServiceExit();
}

}  // namespace qdrm::api
