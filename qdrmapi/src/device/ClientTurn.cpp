#include "qdrmapi/device/ClientTurn.h"

#include <algorithm>
#include <vector>

#include "qdrmapi/device/LocalDevice.h"

namespace qdrm::api {

namespace {
// The hubs the calling thread does a client's work on, outermost first.
thread_local std::vector<const LocalDevice*> t_clientTurnHubs;
}  // namespace

ClientTurn::ClientTurn(LocalDevice& hub) : m_hub(hub) {
    if (std::find(t_clientTurnHubs.begin(), t_clientTurnHubs.end(), &hub) == t_clientTurnHubs.end())
        hub.AwaitPollTurn();
    t_clientTurnHubs.push_back(&hub);
}

ClientTurn::~ClientTurn() {
    const auto last = std::find(t_clientTurnHubs.rbegin(), t_clientTurnHubs.rend(), &m_hub);
    if (last != t_clientTurnHubs.rend()) t_clientTurnHubs.erase(std::next(last).base());
}

}  // namespace qdrm::api
