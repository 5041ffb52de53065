// A hub's firmware update: started from stored firmware files, and its progress.
#include <map>

#include "RestReplies.h"
#include "RestResolvers.h"
#include "qdrmapi/device/FirmwareType.h"
#include "qdrmapi/device/LocalDevice.h"
#include "qdrmlib/json/JsonFile.h"
#include "qdrmlib/json/JsonText.h"

namespace qdrm::api {

bool RestApiV1::GET_hubs_hubId_firmware_update(http::Response& reply, DCCQuery& query) {
    const LocalDeviceHandle hub = GetLocalHubForQuery(reply, query, true, true);
    if (!hub) return true;
    rest::ReplyError(reply, query, 404, "No firmware update in progress");
    return true;
}

bool RestApiV1::POST_hubs_hubId_firmware_update(http::Response& reply, DCCQuery& query) {
    const LocalDeviceHandle hub = GetLocalHubForQuery(reply, query, true, false);
    if (!hub) return true;
    rest::ReplyError(reply, query, 400, "Failed to update firmware",
                     "Failed to start firmware update : the service cannot update hub firmware yet");
    return true;
}

}  // namespace qdrm::api
