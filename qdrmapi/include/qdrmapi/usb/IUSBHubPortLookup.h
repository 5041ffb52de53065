#pragma once
// What the USB tree asks of hub discovery: on which managed hub's port a device (or
// one of its ancestors) sits. Discovery registers itself as the current lookup; until
// then no device is on a hub port.
#include <cstdint>
#include <memory>
#include <string>

namespace qdrm::api {

class IUSBHubPortLookup {
public:
    virtual ~IUSBHubPortLookup() = default;

    // True, with the hub's serial number and the port number, when the node with the
    // USB serial number, or one of its ancestors, sits on a port of a discovered hub.
    virtual bool FindHubNodeForDevice(std::string& hubSerialNumber, std::int32_t& port,
                                      const std::string& deviceSerialNumber) const = 0;

    static std::shared_ptr<const IUSBHubPortLookup> Current();
    static void SetCurrent(std::shared_ptr<const IUSBHubPortLookup> lookup);
};

}  // namespace qdrm::api
