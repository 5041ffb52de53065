/*
 * Folds the identity, serial port and volume of a node and, recursively, those of its children
 * into one number, so that two trees can be compared by their hashes.
 */
#include "qdrmapi/usb/USBNodeHash.h"

#include "qdrmapi/usb/USBDriveMappingInfo.h"
#include "qdrmapi/usb/USBNode.h"
#include "qdrmlib/HashCombine.h"

namespace qdrm::api {

// Connected flag, device type and hub port are left out, so a change in these alone keeps the hash
// the same.
std::uint64_t HashUSBNode(const USBNode& node) {
    std::uint64_t seed = 0;
    std::uint64_t ids = 0;
    lib::hash_combine(ids, node.m_vidPid.m_vendorID, node.m_vidPid.m_productID);
    lib::hash_combine(seed, node.m_locationID, node.m_usb3CompanionLocationID, node.m_hostControllerType,
                      node.GetVirtualSerialPort(), ids, node.m_manufacturer, node.m_description, node.m_serialNumber);
    if (const auto volume = node.GetVolume()) lib::hash_combine(seed, volume->m_path, volume->m_size, volume->m_free);
    for (const auto& child : node.m_children) lib::hash_combine(seed, HashUSBNode(*child));
    return seed;
}

std::uint64_t HashUSBTree(const std::vector<std::shared_ptr<USBNode>>& roots) {
    std::uint64_t seed = 0;
    for (const auto& root : roots) lib::hash_combine(seed, HashUSBNode(*root));
    return seed;
}

}  // namespace qdrm::api
