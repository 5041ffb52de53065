#pragma once
// The hubs a request names, as the decision of where to answer it found them
// (JsonRpcApi::WhereToAnswer, RestApiV1::WhereToAnswer): each connection handle it names
// is in use until its answer is sent, and a hub whose held data it reads at once is held
// by the handle that look took. While the answer is built they are the building thread's
// (http::AnswerHold), and the answer reads the hubs the decision saw: it never looks
// them up again, to find them let go in between.
#include <string>
#include <string_view>

#include <boost/container/small_vector.hpp>

#include "qdrmapi/device/DeviceHandle.h"
#include "qdrmapi/jsonrpc/DaemonHandleManager.h"
#include "qdrmhttp/server/AnswerHold.h"

namespace qdrm::api {

class HeldHubs : public http::AnswerHold {
public:
    // The hold of the answer the calling thread builds when it is one of these; null otherwise.
    static const HeldHubs* Current() noexcept;

    // The use of `handle`, taken when it is first named (DaemonHandleManager::UseHandle);
    // null when the handle names no open entry.
    const DaemonHandleManager::Use* UseOf(int handle);
    // Keeps `hub` as the hub that `name` (a serial number or another name of it) names.
    void Keep(std::string_view name, DeviceHandle&& hub);

    // The hub the decision found for the handle or the name: null when it did not look at
    // it; an empty handle for a handle closed since.
    const DeviceHandle* Find(int handle) const noexcept;
    const DeviceHandle* Find(std::string_view name) const noexcept;

    bool Empty() const noexcept { return m_uses.empty() && m_named.empty(); }

private:
    struct Named {
        Named(std::string_view text, DeviceHandle&& found) : name(text), hub(std::move(found)) {}
        std::string name;
        DeviceHandle hub;
    };
    // A request names one hub, mostly: held here, without a block of its own.
    boost::container::small_vector<DaemonHandleManager::Use, 1> m_uses;
    boost::container::small_vector<Named, 1> m_named;
};

}  // namespace qdrm::api
