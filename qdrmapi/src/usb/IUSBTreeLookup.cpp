#include "qdrmapi/usb/IUSBTreeLookup.h"

#include <mutex>
#include <utility>

namespace qdrm::api {

namespace {
std::mutex currentMutex;
std::shared_ptr<const IUSBTreeLookup> currentLookup;
}  // namespace

std::shared_ptr<const IUSBTreeLookup> IUSBTreeLookup::Current() {
    std::lock_guard lock(currentMutex);
    return currentLookup;
}

void IUSBTreeLookup::SetCurrent(std::shared_ptr<const IUSBTreeLookup> lookup) {
    std::shared_ptr<const IUSBTreeLookup> previous;
    {
        std::lock_guard lock(currentMutex);
        previous = std::exchange(currentLookup, std::move(lookup));
    }
    // The previous lookup, if this held its last reference, goes outside the lock.
}

}  // namespace qdrm::api
