/*
 * Holds the hubs that a request names, so that its answer works on the very hubs found when its
 * place was decided. UseOf and Keep store them, by handle number and by name; the two Find lookups
 * only read what was stored.
 */
#include "qdrmapi/jsonrpc/HeldHubs.h"

namespace qdrm::api {

const HeldHubs* HeldHubs::Current() noexcept { return dynamic_cast<const HeldHubs*>(http::AnswerHold::Current()); }

const DaemonHandleManager::Use* HeldHubs::UseOf(int handle) {
    // A handle named again, as in a batch, reuses its first Use.
    for (const DaemonHandleManager::Use& use : m_uses)
        if (use.Handle() == handle) return &use;
    DaemonHandleManager* handles = DaemonHandleManager::Instance();
    if (!handles) return nullptr;
    DaemonHandleManager::Use use = handles->UseHandle(handle);
    if (!use) return nullptr;
    m_uses.push_back(std::move(use));
    return &m_uses.back();
}

void HeldHubs::Keep(std::string_view name, DeviceHandle&& hub) {
    m_named.emplace_back(name, std::move(hub));
}

const DeviceHandle* HeldHubs::Find(int handle) const noexcept {
    for (const DaemonHandleManager::Use& use : m_uses)
        if (use.Handle() == handle) return &use.Hub();
    return nullptr;
}

const DeviceHandle* HeldHubs::Find(std::string_view name) const noexcept {
    for (const Named& named : m_named)
        if (named.name == name) return &named.hub;
    return nullptr;
}

}  // namespace qdrm::api
