#include "qdrmapi/usb/IUSBTreeLookup.h"

#include <utility>

#include "qdrmapi/RegisteredLookup.h"

namespace qdrm::api {

std::shared_ptr<const IUSBTreeLookup> IUSBTreeLookup::Current() { return RegisteredLookup<const IUSBTreeLookup>::Get(); }

void IUSBTreeLookup::SetCurrent(std::shared_ptr<const IUSBTreeLookup> lookup) {
    RegisteredLookup<const IUSBTreeLookup>::Set(std::move(lookup));
}

}  // namespace qdrm::api
