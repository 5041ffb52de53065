// qdrm_apiversion: the API's major and minor version, or with [true] the details.
#include "JsonRpcMethodTable.h"
#include "qdrmapi/jsonrpc/JsonRpcApi.h"
#include "qdrmcommon/APIVersion.h"

namespace qdrm::api {

void JsonRpcApi::qdrm_apiversion(json::ValueReference reply, json::ConstValueReference request) {
    const json::ConstValueReference first = request["params"][0];
    if (first->IsBool() && first->GetBool()) {
        const CommandConfig* details = detail::m_commandHandlers.Find("qdrm_apidetails");
        (this->*(details->handler))(reply, request);
        return;
    }
    const APIVersion::Version version = APIVersion::GetSystemVersion();
    json::ValueReference result = reply["result"];
    result.push_back(version.m_major);
    result.push_back(version.m_minor);
}

}  // namespace qdrm::api
