/*
 * Registers each hub being flashed, with its root location, for as long as the object lives, so
 * that one flasher can tell whether a reboot of its hub would disturb another. The register is
 * guarded by one mutex.
 */
#include "qdrmapi/device/ActiveFlasher.h"

#include "qdrmapi/device/LocalDevice.h"
#include "qdrmapi/usb/IUSBTreeLookup.h"

namespace qdrm::api {

namespace {

bool Same(const common::ConnectionDescriptor& a, const common::ConnectionDescriptor& b) { return !(a < b) && !(b < a); }

}  // namespace

ActiveFlasher::ActiveFlasher(LocalDevice& device) : m_descriptor(device.CopyDescriptor()) {
    // Looked up before the lock, so the register is not held during the call.
    const LocationID root = device.GetRootLocationID();
    std::lock_guard lock(m_mutexFlashers);
    m_flashers[m_descriptor] = root;
}

ActiveFlasher::~ActiveFlasher() {
    std::lock_guard lock(m_mutexFlashers);
    m_flashers.erase(m_descriptor);
    m_ended.Notify();
}

bool ActiveFlasher::IsSafeToReboot(common::ConnectionDescriptor& descriptor, LocationID& location) const {
    std::lock_guard lock(m_mutexFlashers);
    const auto own = m_flashers.find(m_descriptor);
    if (own == m_flashers.end()) return true;
    const auto tree = IUSBTreeLookup::Current();
    if (!tree) return true;
    for (const auto& [other, root] : m_flashers) {
        if (Same(other, m_descriptor)) continue;
        // The order of the arguments matters: the question is whether the other hub depends on
        // this one. Descriptor and location are written only in that case.
        if (tree->IsDependentOn(root, own->second)) {
            descriptor = other;
            location = root;
            return false;
        }
    }
    return true;
}

}  // namespace qdrm::api
