// The USB devices of the computer: the list, one device, its endpoints and descriptors.
#include "RestReplies.h"
#include "RestResolvers.h"
#include "qdrmapi/rest/RestEntries.h"
#include "qdrmapi/usb/USBDescriptorStorage.h"
#include "qdrmapi/usb/USBNode.h"
#include "qdrmapi/usb/USBTree.h"

namespace qdrm::api {

namespace {

constexpr const char* kNoDescriptors = "No descriptor data available for this device";

}  // namespace

bool RestApiV1::GET_devices(http::Response& reply, DCCQuery& query) {
    USBTree::NodeList nodes;
    // Without a tree the node list stays empty and the reply is an empty list, not an error.
    if (const USBTree* tree = USBTree::Instance()) tree->GetAllDiscoveredDevices(nodes);
    json::DocumentCreator document;
    json::ValueReference list = json::ValueReference(document)["result"];
    // Made an array before the loop, so that finding no devices gives [] and not null.
    list.GetValue().SetArray();
    for (const auto& node : nodes)
        if (!node->m_isHub && !node->IsLikelyQuendariumUnit()) CreateDeviceEntry(list.push_back(), *node);
    rest::ReplyJson(reply, query, document.GetDocument());
    return true;
}

bool RestApiV1::GET_devices_deviceId(http::Response& reply, DCCQuery& query) {
    // A null node ends the request here with nothing further written to the reply; the endpoint
    // and descriptor handlers below do the same.
    const std::shared_ptr<USBNode> node = GetDeviceForQuery(reply, query);
    if (!node) return true;
    json::DocumentCreator document;
    CreateDeviceEntry(json::ValueReference(document)["result"], *node);
    rest::ReplyJson(reply, query, document.GetDocument());
    return true;
}

bool RestApiV1::GET_devices_deviceId_endpoints(http::Response& reply, DCCQuery& query) {
    const std::shared_ptr<USBNode> node = GetDeviceForQuery(reply, query);
    if (!node) return true;
    // Checked before any counting: a device without descriptors gets a 404 instead of endpoint
    // numbers that have no descriptors behind them.
    if (!node->m_descriptors) {
        rest::ReplyError(reply, query, 404, kNoDescriptors);
        return true;
    }
    json::DocumentCreator document;
    // Each index goes one level deeper, so the two values end up under result.endpoints.current.
    json::ValueReference current = json::ValueReference(document)["result"]["endpoints"]["current"];
    current["count"] = node->GetNumberOfOpenEndpoints(true, true);
    current["memory"] = node->GetEndPointMemoryUsage(true);
    rest::ReplyJson(reply, query, document.GetDocument());
    return true;
}

bool RestApiV1::GET_devices_deviceId_descriptors(http::Response& reply, DCCQuery& query) {
    const std::shared_ptr<USBNode> node = GetDeviceForQuery(reply, query);
    if (!node) return true;
    // This covers descriptors that are absent; descriptors that are present but cannot be turned
    // into JSON are handled below.
    if (!node->m_descriptors) {
        rest::ReplyError(reply, query, 404, kNoDescriptors);
        return true;
    }
    json::DocumentCreator document;
    json::ValueReference result = json::ValueReference(document)["result"];
    // When the conversion fails, null replaces whatever it had already written to the result, and
    // the reply still goes out as a normal answer.
    if (!node->m_descriptors->ToJson(result, USBDescriptorStorage::RawBytesMode::Hex)) result.GetValue().SetNull();
    rest::ReplyJson(reply, query, document.GetDocument());
    return true;
}

}  // namespace qdrm::api
