#pragma once
// Devices that wait for their hub to be in the cloud before they can be posted under it,
// by organisation and hub. The pending-device pass tries them again every few seconds;
// a wait is logged when it starts, at most once a minute with how many tries met it,
// and when it ends, never once per try.
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>

#include "qdrmlib/RepeatedFault.h"

namespace qdrm::api::cloudsync {

class CloudHubWaits {
public:
    // A device of the pass found its hub not yet posted.
    void Waiting(const std::string& organisation, const std::string& hubSerial, const std::string& deviceSerial);
    // A pass over the organisation's devices ended: the waits of the hubs that no device
    // of it waited for are over.
    void PassEnded(const std::string& organisation, const std::set<std::string>& hubsWaitedFor);

private:
    std::mutex m_mutex;
    std::map<std::pair<std::string, std::string>, std::unique_ptr<lib::RepeatedFault>> m_waits;
};

}  // namespace qdrm::api::cloudsync
