#pragma once
// What the USB tree, the hubs and hub discovery tell the cloud inventory: a device whose
// shown facts may have changed, and hubs that came back or were read again. The cloud
// service registers itself as the current receiver; without one nothing is told.
#include <memory>

namespace qdrm::api {

class USBNode;

class ICloudDeviceUpdates {
public:
    virtual ~ICloudDeviceUpdates() = default;

    // Recomputes the node's cloud hash and queues an update of the device when it
    // differs from the one last sent.
    virtual void CheckDeviceHashForUpdate(const std::shared_ptr<USBNode>& node) const = 0;
    // Checks the hubs' inventory records a second later (repeated calls push it back).
    virtual void CheckHubsForUpdateAfterActivation() const = 0;

    static std::shared_ptr<const ICloudDeviceUpdates> Current();
    static void SetCurrent(std::shared_ptr<const ICloudDeviceUpdates> receiver);
};

}  // namespace qdrm::api
