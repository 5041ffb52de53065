// qdrm_apidetails: the service's version, identity, uptime, addresses, folders,
// capabilities and the machine it runs on.
#include "qdrmapi/jsonrpc/APICapabilities.h"
#include "qdrmapi/jsonrpc/JsonRpcApi.h"
#include "qdrmcommon/NotificationType.h"
#include "qdrmcommon/ServiceDetails.h"
#include "qdrmlib/Service.h"

namespace qdrm::api {

// Each helper adds its own members to the same result object; the request's parameters are not
// used.
void JsonRpcApi::qdrm_apidetails(json::ValueReference reply, json::ConstValueReference) {
    json::ValueReference result = reply["result"];
    common::AddVersionDetails(result);
    common::AddInstanceDetails(result);
    common::AddHostDetails(result);
    common::AddBuildDetails(result);
    // Written only when true, so clients must read a missing member as false.
    if (service::Service::m_isBundled) result["bundled"] = true;

    json::ValueReference capabilities = result["capability"];
    // This list is separate from the one used to parse capability names, so a new capability has
    // to be added to both.
    for (const auto capability : {APICapabilities::Protobuf, APICapabilities::CrashReport, APICapabilities::Notification})
        capabilities.push_back(detail::GetAPICapabilityString(capability));
    json::ValueReference notifications = result["notifications"];
    // Walks the single-bit values 1, 2, 4 up to 2048, which makes twelve names; a type at 4096
    // would need a higher bound.
    for (std::uint32_t bit = 1; bit <= 2048; bit <<= 1)
        notifications.push_back(common::GetNotificationTypeString(static_cast<common::NotificationType>(bit)));

    common::AddFolderDetails(result);
    common::AddMachineDetails(result);
}

}  // namespace qdrm::api
