// The notifications a subscribed client receives, one JSON-RPC request without "id"
// each: the kind's text as "method", what happened as "params".
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "LogSections.h"
#include "qdrmapi/device/Device.h"
#include "qdrmapi/discovery/CoreDiscovery.h"
#include "qdrmapi/jsonrpc/JsonRpcApi.h"
#include "qdrmapi/usb/USBNode.h"
#include "qdrmhttp/server/CommonApiInterface.h"
#include "qdrmlib/Log.h"
#include "qdrmlib/Process.h"
#include "qdrmlib/json/JsonText.h"

namespace qdrm::api {

using common::NotificationType;

void JsonRpcApi::PrepareNotificationPacket(json::DocumentCreator& packet, NotificationType kind) {
    json::ValueReference root(packet);
    root["jsonrpc"] = "2.0";
    root["method"] = common::GetNotificationTypeString(kind);
}

void JsonRpcApi::Send(const json::DocumentCreator& packet) { m_connection.PostNotification(packet.GetDocument()); }

void JsonRpcApi::HandleUsbTreeChanged() {
    QDRM_LOG_DEBUG(kClientSection, "[%s] DCC Notify USBTREE_CHANGED", m_connection.GetLoggingName());
    json::DocumentCreator packet;
    PrepareNotificationPacket(packet, NotificationType::UsbChanged);
    Send(packet);
}

void JsonRpcApi::HandleDiscoverChangedNotification(std::uint64_t change) {
    QDRM_LOG_DEBUG(kClientSection, "[%s] DCC::Notifying DISCOVER_CHANGED", m_connection.GetLoggingName());
    // The text of the latest change, made by the first of its subscribers' jobs: a change
    // goes to every subscriber, and each making its own costs as much as all the rest.
    static std::mutex latestMutex;
    static std::uint64_t latestChange = 0;
    static std::shared_ptr<const std::string> latestText;
    std::shared_ptr<const std::string> text;
    {
        std::lock_guard lock(latestMutex);
        if (latestText && latestChange == change) {
            text = latestText;
        } else {
            json::DocumentCreator packet;
            PrepareNotificationPacket(packet, NotificationType::DiscoverChanged);
            json::ValueReference params = json::ValueReference(packet)["params"];
            std::map<std::string, DeviceStatus> statuses;
            if (auto* discovery = CoreDiscovery::Instance()) discovery->GetAllDeviceStatuses(statuses);
            for (const auto& [serial, status] : statuses) params[serial] = Device::GetDeviceStatusString(status);
            text = std::make_shared<const std::string>(json::ToString(packet.GetDocument(), false));
            latestChange = change;
            latestText = text;
        }
    }
    m_connection.PostNotificationText(*text);
}

void JsonRpcApi::HandleDeadHubNotification(const Device* hub, bool dead, const boost::system::error_code& error) {
    if (!hub) return;
    const std::string port = hub->CopyDescriptor().GetAddress();
    QDRM_LOG_DEBUG(kClientSection, "[%s] DCC::Notifying DEAD_HUB_CHANGED : %s = %s", m_connection.GetLoggingName(),
                   port.c_str(), dead ? "DEAD" : "not dead");
    // A hub that left the USB tree is gone, not dead.
    if (hub->WasRemovedFromUSBTree()) return;
    json::DocumentCreator packet;
    PrepareNotificationPacket(packet, NotificationType::DeadHubChanged);
    json::ValueReference params = json::ValueReference(packet)["params"];
    params["IsDead"] = dead;
    params["SerialPort"] = port;
    AddHubBasicsToJson(params, hub);
    const lib::ProcessUsingFileInfo holder = hub->GetConnectionErrorProcess();
    if (holder.m_pid != 0) {
        params["ProcessWithHandle"]["pid"] = holder.m_pid;
        params["ProcessWithHandle"]["path"] = holder.m_path;
    }
    if (error) params["ConnectionErrorCode"] = error.value();
    Send(packet);
}

void JsonRpcApi::HandleUsbDeviceAddedOrRemoved(const std::shared_ptr<USBNode>& node, NotificationType kind) {
    json::DocumentCreator packet;
    PrepareNotificationPacket(packet, kind);
    json::ValueReference params = json::ValueReference(packet)["params"];
    AddPortInfoChildNodesHelper(params, node, false, false, true);
    // The hub whose port the node is (or was) on: a device that leaves with its hub is
    // named on the port it was on; one that arrives before its hub is back names none.
    CoreDiscovery::HubPortOfChild hub;
    auto* discovery = CoreDiscovery::Instance();
    if (discovery &&
        discovery->FindHubPortOfChild(hub, *node, kind == NotificationType::UsbDeviceDetached)) {
        params["HostDevice"] = hub.m_hub.GetAddress();
        params["HostSerial"] = hub.m_serial;
        params["HostPort"] = hub.m_port;
        params["HostDescription"] = hub.m_model;
    }
    Send(packet);
}

void JsonRpcApi::HandleRFIDReceived(const char* card, RFIDCardStatus status) {
    json::DocumentCreator packet;
    PrepareNotificationPacket(packet, status == RFIDCardStatus::Present ? NotificationType::RfidReceived
                                                                        : NotificationType::RfidRemoved);
    json::ValueReference root(packet);
    root["params"] = card ? card : "";
    Send(packet);
}

void JsonRpcApi::HandleCertificateChanged(bool changed) {
    json::DocumentCreator packet;
    PrepareNotificationPacket(packet, NotificationType::CertificateChanged);
    json::ValueReference root(packet);
    root["params"] = changed;
    Send(packet);
}

void JsonRpcApi::HandleFirmwareProgress(const LocalDevice* hub, const FirmwareUpdateResult& update) {
    json::DocumentCreator packet;
    PrepareNotificationPacket(packet, NotificationType::FirmwareProgress);
    json::ValueReference root(packet);
    PopulateFirmwareUpdateStatus(hub, update, root["params"]);
    Send(packet);
}

}  // namespace qdrm::api
