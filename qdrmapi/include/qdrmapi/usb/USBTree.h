#pragma once
// The computer's USB tree. What stands here so far: reading a device's configuration
// and BOS descriptors into its node while the node is built, and checking them.
#include <cstdint>
#include <memory>
#include <span>

#include "qdrmapi/usb/USBDescriptorRequests.h"

namespace qdrm::api {

class USBNode;
class USBTreeDiscoveryData;

class USBTree {
public:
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
