#pragma once
// The change-detection hash of a node and its subtree: location, companion location,
// controller type, serial port, ids, texts and volume of each node. Two scans of one
// process compare it; it is never stored.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace qdrm::api {

class USBNode;

std::uint64_t HashUSBNode(const USBNode& node);
// The roots' hashes combined in order; 0 without roots.
std::uint64_t HashUSBTree(const std::vector<std::shared_ptr<USBNode>>& roots);

}  // namespace qdrm::api

template <>
struct std::hash<qdrm::api::USBNode> {
    std::size_t operator()(const qdrm::api::USBNode& node) const { return qdrm::api::HashUSBNode(node); }
};
