#pragma once
// Marks a local hub as being flashed for the life of the scope, with the root location
// its hub chip had when the update began. A hub is rebooted at the end of its update;
// that also cuts off the hubs chained below it, so it first asks whether one of them
// is still being flashed.
#include <map>
#include <mutex>

#include "qdrmapi/usb/LocationID.h"
#include "qdrmcommon/ConnectionDescriptor.h"
#include "qdrmlib/WaitSignal.h"

namespace qdrm::api {

class LocalDevice;

class ActiveFlasher {
public:
    explicit ActiveFlasher(LocalDevice& device);
    ~ActiveFlasher();
    ActiveFlasher(const ActiveFlasher&) = delete;
    ActiveFlasher& operator=(const ActiveFlasher&) = delete;

    // True when no hub below this one in the USB tree is being flashed; otherwise false
    // with the first such hub's descriptor and root location.
    bool IsSafeToReboot(common::ConnectionDescriptor& descriptor, LocationID& location) const;
    // Notified when a hub's flashing ends, what a wait for IsSafeToReboot waits on.
    static const lib::WaitSignal& Ended() noexcept { return m_ended; }

private:
    const common::ConnectionDescriptor m_descriptor;

    static inline std::map<common::ConnectionDescriptor, LocationID> m_flashers;
    static inline std::mutex m_mutexFlashers;
    static inline lib::WaitSignal m_ended;
};

}  // namespace qdrm::api
