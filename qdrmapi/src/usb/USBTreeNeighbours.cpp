// The current hub-port lookup and cloud receiver the USB tree calls.
#include <utility>

#include "qdrmapi/RegisteredLookup.h"
#include "qdrmapi/usb/ICloudDeviceUpdates.h"
#include "qdrmapi/usb/IUSBHubPortLookup.h"

namespace qdrm::api {

// Keeps one registered hub-port lookup and one cloud receiver, each in its own RegisteredLookup
// slot chosen by the const interface type. Current() hands out a shared_ptr, so a caller keeps its
// object while another is registered, and must test it for null.
std::shared_ptr<const IUSBHubPortLookup> IUSBHubPortLookup::Current() {
    return RegisteredLookup<const IUSBHubPortLookup>::Get();
}

void IUSBHubPortLookup::SetCurrent(std::shared_ptr<const IUSBHubPortLookup> lookup) {
    RegisteredLookup<const IUSBHubPortLookup>::Set(std::move(lookup));
}

std::shared_ptr<const ICloudDeviceUpdates> ICloudDeviceUpdates::Current() {
    return RegisteredLookup<const ICloudDeviceUpdates>::Get();
}

void ICloudDeviceUpdates::SetCurrent(std::shared_ptr<const ICloudDeviceUpdates> receiver) {
    RegisteredLookup<const ICloudDeviceUpdates>::Set(std::move(receiver));
}

}  // namespace qdrm::api
