#pragma once
// What a local hub tells hub discovery: that it died (a fatal hub error, a port that
// stays unopenable) or came back, and that the set of hubs may have changed. Hub
// discovery registers itself; until it does, the hub tells no one.
#include <memory>

namespace qdrm::api {

class LocalDevice;

class IHubDiscovery {
public:
    virtual ~IHubDiscovery() = default;

    // A report of a dead hub that holds no connection error is ignored.
    virtual void DoOnDeadHubChanged(const LocalDevice* hub, bool dead) = 0;
    virtual void FindDockPairs() = 0;
    virtual void UpdateAutoDiscoveredDevicesHash() = 0;

    static std::shared_ptr<IHubDiscovery> Current();
    static void SetCurrent(std::shared_ptr<IHubDiscovery> discovery);
};

}  // namespace qdrm::api
