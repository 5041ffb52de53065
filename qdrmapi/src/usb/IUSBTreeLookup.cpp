#include "qdrmapi/usb/IUSBTreeLookup.h"

#include <utility>

#include "qdrmapi/RegisteredLookup.h"

namespace qdrm::api {

std::shared_ptr<const IUSBTreeLookup> IUSBTreeLookup::Current() { return RegisteredLookup<IUSBTreeLookup>::Get(); }

void IUSBTreeLookup::SetCurrent(std::shared_ptr<const IUSBTreeLookup> lookup) {
    RegisteredLookup<IUSBTreeLookup>::Set(std::move(lookup));
}

}  // namespace qdrm::api
