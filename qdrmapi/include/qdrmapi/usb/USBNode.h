#pragma once
// One node of the USB tree: a host controller (a root), a hub or a device, with its
// identity, speed, descriptors and descriptor findings. Always owned through shared
// references; a node stays valid after a later scan replaced its tree.
//
// The scan fills the public members before the tree is published; after that they
// are only read. The few facts that change later (serial port, volume, device type,
// container id, hub port, connected) are behind the node's lock.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "qdrmapi/usb/HostControllerType.h"
#include "qdrmapi/usb/LocationID.h"
#include "qdrmapi/usb/USBConnectionStatus.h"
#include "qdrmapi/usb/USBDeviceType.h"
#include "qdrmapi/usb/USBError.h"
#include "qdrmapi/usb/USBPowerState.h"
#include "qdrmapi/usb/USBSpeed.h"
#include "qdrmapi/usb/USBVersion.h"
#include "qdrmapi/usb/USBVidPid.h"

namespace qdrm::api {

class USBDescriptorStorage;
class USBTreeDiscoveryData;
struct USBDriveMappingInfo;

class USBNode;

// What a scan finds out about a node: filled before the tree is published, only read
// after that.
struct USBNodeFacts {
    std::vector<std::shared_ptr<USBNode>> m_children;     // in discovery order
    std::shared_ptr<USBDescriptorStorage> m_descriptors;  // null unless the device descriptor was read
    std::weak_ptr<USBTreeDiscoveryData> m_discoveryData;  // the scan that made the node
    USBVidPid m_vidPid;
    USBVersion m_usbVersion;
    bool m_isHub = false;  // device class 9; true for roots
    LocationID m_locationID = InvalidLocationID;
    LocationID m_usb3CompanionLocationID = InvalidLocationID;  // the same device on the other bus
    std::string m_description;                                 // product name
    std::string m_serialNumber;
    std::string m_devicePath;    // registry path of the device's own entry
    std::string m_manufacturer;  // vendor name
    // DeviceHubNestedTooDeeply for a hub whose location uses all six hops.
    USBConnectionStatus m_connectionStatus = USBConnectionStatus::DeviceConnected;
    std::uint32_t m_openEndpoints = 0;        // in the current configuration, the default pipe included
    std::uint32_t m_maxEndpoints = 0;         // the most over the device's configurations
    std::uint32_t m_peakOpenEndpoints = 0;    // roots: the highest total ever seen below them
    std::uint32_t m_peakEndpointMemory = 0;   // roots: the highest endpoint memory ever seen, bytes
    USBSpeed m_capabilitySpeed;               // the fastest the BOS descriptor declares
    USBSpeed m_speed;                         // the current link speed
    std::uint32_t m_endpointMemoryLimit = 0;  // bytes the host controller offers; 0 unknown
    HostControllerType m_hostControllerType = HostControllerType::Unknown;
    std::shared_ptr<std::vector<USBErrorData>> m_errors;  // made with the first finding
    std::string m_hostControllerHardwareID;
    std::string m_parentRegistryPath;  // the registry entry above the device
};

class USBNode : public USBNodeFacts, public std::enable_shared_from_this<USBNode> {
public:
    // What lookups return when they find nothing.
    static const std::shared_ptr<USBNode> Null;

    // A new node with this one's facts and state but the given children: how a tree is
    // changed without touching a node that readers may be walking.
    std::shared_ptr<USBNode> CopyWithChildren(std::vector<std::shared_ptr<USBNode>> children) const;

    // Where the node sits on a managed hub.
    struct HubPortAssignment {
        std::string m_hubSerialNumber;  // the hub's own serial for the hub's own node
        std::int32_t m_hubPort = -1;    // 0 for the hub's own node; -1 unknown
        bool m_onHubPort = false;       // the two above were assigned
    };

    // The serial device the node provides; empty when none.
    std::string GetVirtualSerialPort() const;
    void SetVirtualSerialPort(std::string path);
    std::shared_ptr<const USBDriveMappingInfo> GetVolume() const;
    void SetVolume(std::shared_ptr<const USBDriveMappingInfo> volume);
    USBDeviceType GetDeviceType() const;
    void SetDeviceType(USBDeviceType type);
    HubPortAssignment GetHubPortAssignment() const;
    void SetHubPort(std::string hubSerialNumber, std::int32_t port);
    void ClearOnHubPort();
    // False once a newer scan no longer holds the node.
    bool IsConnected() const;
    void SetConnected(bool connected);
    void SetContainerID(std::string containerID);
    // The container id in braces: the one set, else the BOS descriptor's (kept from
    // then on). False, `out` untouched, when there is none.
    bool GetContainerID(std::string& out) const;

    // The control device of one of the maker's hubs: a serial device of the maker's
    // or on the maker's hub chip.
    bool IsLikelyQuendariumUnit() const;
    // The node's own open endpoints when `self`, plus those of all its descendants
    // when `recursive`.
    std::uint32_t GetNumberOfOpenEndpoints(bool self, bool recursive) const;
    // The node's own maximum when `self`, plus those of all its descendants.
    std::uint32_t GetMaximumNumberOfEndpoints(bool self) const;
    // Open endpoints x 4096 bytes (8192 from USB 3.0), plus the descendants' when
    // `recursive`.
    std::uint32_t GetEndPointMemoryUsage(bool recursive) const;
    // Changes whenever what the cloud inventory shows of the device changes, and with
    // every new build of the service.
    std::uint64_t GetCloudStorageHash() const;
    // bDeviceClass of the device descriptor; 0 without descriptors.
    std::uint8_t GetDeviceClass() const;
    // A GUID text that names the physical device across connections, from its chip id
    // or its vendor id and serial number; empty when none can be formed. May wait up
    // to 5 s for the battery monitor to finish reading an Apple device.
    std::string GetCommonId() const;
    // The serial and index in a product name such as "Port [S1234-0x1F]": ("S1234", 31);
    // ("", -1) without brackets and a dash.
    std::pair<std::string, std::int32_t> GetRV4C16SerialIndexPair() const;
    std::string GetHostControllerHardwareID() const { return m_hostControllerHardwareID; }
    // "<manufacturer> <product> (<serial>)" for a log line, the device's texts escaped.
    std::string PrintableNames() const;
    // Read from the system through the USB tree at each call; Unknown without a tree.
    USBPowerState GetCurrentPowerState() const;
    // The volume of a mass-storage device, looked up again while it is missing or not
    // mounted (see USBTree::GetFlashDriveVolume); without a tree the one recorded.
    std::shared_ptr<const USBDriveMappingInfo> GetFlashDriveVolume();

    void AddUSBError(USBError error, std::uint8_t value);
    void AddUSBError(USBError error);  // SuperSpeedBelowUSB3, which has no argument

private:
    mutable std::mutex m_mutex;
    std::string m_virtualSerialPort;
    std::shared_ptr<const USBDriveMappingInfo> m_volume;
    USBDeviceType m_deviceType = USBDeviceType::Unknown;
    mutable std::string m_containerID;  // filled on first request
    HubPortAssignment m_hubPort;
    bool m_connected = true;
};

}  // namespace qdrm::api
