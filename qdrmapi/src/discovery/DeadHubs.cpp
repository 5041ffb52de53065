// Hubs that sit in the USB tree without answering, and the snapshots that keep showing
// what they were.
#include <boost/system/errc.hpp>

#include "LogSections.h"
#include "qdrmapi/device/LocalDevice.h"
#include "qdrmapi/discovery/CoreDiscovery.h"
#include "qdrmapi/encoder/SavedHubFile.h"
#include "qdrmapi/usb/USBNode.h"
#include "qdrmlib/Log.h"
#include "qdrmlib/Process.h"

namespace qdrm::api {

void CoreDiscovery::StoreDiscoveredHub(const DeviceHandle& hub) {
    boost::system::error_code ec;
    // A hub without firmware never replaces a saved snapshot; write errors leave the old file.
    StoreSavedHub(hub, ec);
}

void CoreDiscovery::AddDeadHub(DeviceHandle hub, const USBNode& node, boost::system::error_code error) {
    lib::ProcessUsingFileInfo holder;
    if (error == boost::system::errc::permission_denied || error == boost::system::errc::device_or_resource_busy) {
        boost::system::error_code lookup;
        lib::GetProcessUsingFile(node.GetVirtualSerialPort(), holder, lookup);
    }
    boost::system::error_code read;
    const std::string serialNumber = hub->CopyDescriptor().GetSerialNumber();
    // Nothing read (no file, an unusable name) or nothing well-formed: the hub keeps its data.
    if (!RestoreSavedHub(hub, serialNumber, read) || read) return;
    if (holder.m_pid != 0) hub->SetConnectionErrorProcess(holder);
    m_onDeadHubChanged.Notify(static_cast<const Device*>(hub.get()), false, read);
}

void CoreDiscovery::DoOnDeadHubChanged(const LocalDevice* hub, bool dead) {
    if (hub) DoOnDeadHubChanged(static_cast<const Device&>(*hub), dead);
}

void CoreDiscovery::DoOnDeadHubChanged(const Device& hub, bool dead) {
    if (IsStopping()) return;
    const boost::system::error_code error = hub.GetConnectionErrorCode();
    // Only a hub that holds a connection error is dead.
    if (dead && !error) return;
    m_onDeadHubChanged.Notify(&hub, dead, error);
    char group = 0;
    {
        const auto identity = hub.GetData_id();
        if (!identity->m_group.empty()) group = identity->m_group.front();
    }
    // A dock's parent or child changes what pairs there are.
    if (group == 'H' || group == 'I') FindDockPairs();
    UpdateAutoDiscoveredDevicesHash();
}

void CoreDiscovery::OnLocalDeviceStoppedResponding(const Device& hub) {
    QDRM_LOG_DEBUG(kDiscoverySection, "CoreDiscovery::OnLocalDeviceStoppedResponding : %s", hub.GetDescriptor().GetAddress().c_str());
    m_onDeadHubChanged.Notify(&hub, true, boost::system::error_code());
}

void CoreDiscovery::OnLocalDeviceStartedResponding(const Device& hub) {
    QDRM_LOG_DEBUG(kDiscoverySection, "CoreDiscovery::OnLocalDeviceStartedResponding : %s", hub.GetDescriptor().GetAddress().c_str());
    m_onDeadHubChanged.Notify(&hub, false, boost::system::error_code());
}

void CoreDiscovery::NotifyCurrentlyDeadHubs() {
    std::lock_guard lock(m_discoveredDevicesMutex);
    for (const auto& [descriptor, pair] : m_discoveredDevices) {
        const boost::system::error_code error = pair.m_device->GetConnectionErrorCode();
        if (error) m_onDeadHubChanged.Notify(static_cast<const Device*>(pair.m_device.get()), true, error);
    }
}

}  // namespace qdrm::api
