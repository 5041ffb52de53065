#pragma once
// The computer's USB tree. What stands here so far: reading a device's configuration
// and BOS descriptors into its node while the node is built, and checking them.
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "qdrmapi/usb/LocationID.h"
#include "qdrmapi/usb/USBDescriptorRequests.h"

namespace qdrm::api {

class USBNode;
class USBTreeDiscoveryData;

class USBTree {
public:
    // One host controller of the USB tree's controller report: its endpoint memory and
    // the endpoints open on its USB 2 and USB 3 sides.
    struct HostControllerEndpointInfo {
        std::int32_t usb2EndpointsOpen = 0;
        std::int32_t usb2EndpointMemory = 0;
        std::int32_t usb3EndpointsOpen = 0;
        std::int32_t usb3EndpointMemory = 0;
        std::string description;  // product name of the controller's node
        // For a controller inside a hub: the hub's node.
        std::shared_ptr<USBNode> hub;
        LocationID locationID = InvalidLocationID;
        std::int32_t memoryLimit = 0;
        std::int32_t peakMemoryUsage = 0;
    };

    // Reads the device's configurations (endpoint counts, Android and Apple
    // interfaces), then its BOS descriptor, then checks its device descriptor. Every
    // descriptor that breaks the USB specifications is recorded on the node as a
    // USBError with its bLength (or bMaxPacketSize0). Descriptors go into the node's
    // storage when it has one. Nothing is read when the configuration count cannot be.
    static void GetUSBConfigurationInformation(const std::shared_ptr<USBTreeDiscoveryData>& data,
                                               usb::ioctl::USBGetDescriptorIdentifier& identifier,
                                               const std::shared_ptr<USBNode>& node);
    // Reads the BOS set, keeps it and decodes it.
    static void GetBOSDescriptor(usb::ioctl::USBGetDescriptorIdentifier& identifier,
                                 const std::shared_ptr<USBNode>& node);
    // Checks the capabilities of a BOS set and takes the fastest speed they declare.
    static void DecodeBOSDescriptor(usb::ioctl::USBGetDescriptorIdentifier& identifier,
                                    const std::shared_ptr<USBNode>& node, std::span<const std::uint8_t> bos);
    // Checks the device descriptor's length and its control packet size for the speed.
    static void ValidateUSB(usb::ioctl::USBGetDescriptorIdentifier& identifier, const std::shared_ptr<USBNode>& node);
};

}  // namespace qdrm::api
