// qdrm_apiversion: the API's major and minor version, or with [true] the details.
#include <string>

#include "qdrmapi/jsonrpc/JsonRpcApi.h"
#include "qdrmcommon/APIVersion.h"

namespace qdrm::api {

using http::JsonRpcApiErrorCodes;

void JsonRpcApi::qdrm_apiversion(json::ValueReference reply, json::ConstValueReference request) {
    const json::ConstValueReference first = request["params"][0];
    if (first->IsBool() && first->GetBool()) {
        // The details reveal what qdrm_apidetails guards with its scope.
        std::string error;
        const CommandConfig* details = FindCommandHandler("qdrm_apidetails", error);
        if (!details) return JsonSetError(reply, JsonRpcApiErrorCodes::InvalidRequest, "%s", error.c_str());
        (this->*(details->handler))(reply, request);
        return;
    }
    const APIVersion::Version version = APIVersion::GetSystemVersion();
    json::ValueReference result = reply["result"];
    result.push_back(version.m_major);
    result.push_back(version.m_minor);
}

}  // namespace qdrm::api
