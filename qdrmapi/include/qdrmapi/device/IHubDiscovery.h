#pragma once
// What a hub tells hub discovery: that it died (a fatal hub error, a port that stays
// unopenable) or came back, and that the set of hubs may have changed; and how a
// composite hub reaches its member hubs. Hub discovery registers itself; until it
// does, a hub tells no one and a composite hub finds no member.
#include <memory>

namespace qdrm::common {
class ConnectionDescriptor;
}

namespace qdrm::api {

class DeviceHandle;
class LocalDevice;

class IHubDiscovery {
public:
    virtual ~IHubDiscovery() = default;

    // A report of a dead hub that holds no connection error is ignored.
    virtual void DoOnDeadHubChanged(const LocalDevice* hub, bool dead) = 0;
    virtual void FindDockPairs() = 0;
    virtual void UpdateAutoDiscoveredDevicesHash() = 0;
    // A handle to the hub the descriptor reaches, opening and keeping one when none is
    // kept yet; empty when none can be made.
    virtual DeviceHandle GetOrOpenDevice(const common::ConnectionDescriptor& descriptor) = 0;

    static std::shared_ptr<IHubDiscovery> Current();
    static void SetCurrent(std::shared_ptr<IHubDiscovery> discovery);
};

}  // namespace qdrm::api
