#include "qdrmapi/device/DeviceHandle.h"

#include <algorithm>
#include <gsl/narrow>
#include <set>
#include <utility>
#include <vector>

#include "qdrmapi/device/LocalDevice.h"

namespace qdrm::api {

namespace {

struct Registry {
    std::mutex m_mutex;
    std::set<const DeviceAccessor*> m_accessors;
};

// Never destroyed: accessors held by static objects may be destroyed at exit in any order.
Registry& TheRegistry() {
    static Registry* registry = new Registry;
    return *registry;
}

}  // namespace

DeviceAccessor::DeviceAccessor(Device* device) : m_device(device) { DeviceHandleCount::Enter(this); }

DeviceAccessor::~DeviceAccessor() { DeviceHandleCount::Leave(this); }

void DeviceHandleCount::Enter(const DeviceAccessor* accessor) {
    Registry& registry = TheRegistry();
    std::lock_guard lock(registry.m_mutex);
    registry.m_accessors.insert(accessor);
}

void DeviceHandleCount::Leave(const DeviceAccessor* accessor) {
    Registry& registry = TheRegistry();
    std::lock_guard lock(registry.m_mutex);
    registry.m_accessors.erase(accessor);
}

// An accessor is read only under the registry's lock, which its destructor takes first.
DeviceHandleCount::Handles DeviceHandleCount::GetHandles() {
    Handles handles;
    Registry& registry = TheRegistry();
    std::lock_guard lock(registry.m_mutex);
    for (const DeviceAccessor* accessor : registry.m_accessors)
        handles.emplace_hint(handles.end(), accessor, accessor->m_handleCount.load());
    return handles;
}

int DeviceHandleCount::GetTotalHandleCount() {
    Registry& registry = TheRegistry();
    std::lock_guard lock(registry.m_mutex);
    int total = 0;
    for (const DeviceAccessor* accessor : registry.m_accessors) total += accessor->m_handleCount.load();
    return total;
}

void DeviceHandleCount::GetOpenDeviceHandles(std::list<DeviceInfo>& out) {
    // Hub objects stay as long as hub discovery, which outlives every handle on them.
    std::vector<const Device*> hubs;
    {
        Registry& registry = TheRegistry();
        std::lock_guard lock(registry.m_mutex);
        for (const DeviceAccessor* accessor : registry.m_accessors)
            hubs.insert(hubs.end(), gsl::narrow<std::size_t>(std::max(accessor->m_handleCount.load(), 0)),
                        accessor->m_device);
    }
    for (const Device* hub : hubs) {
        DeviceInfo& info = out.emplace_back();
        info.descriptor = hub->CopyDescriptor();
        const auto identity = hub->GetData_id();
        info.model = identity->m_model;
        info.firmware = identity->m_firmwareRevision;
    }
}

DeviceHandle::DeviceHandle(DeviceHandle&& other) noexcept : m_accessor(std::exchange(other.m_accessor, nullptr)) {}

DeviceHandle& DeviceHandle::operator=(const DeviceHandle& other) {
    if (m_accessor == other.m_accessor) return *this;
    // The new referent is taken before the old one is dropped.
    DeviceAccessor* const old = m_accessor;
    m_accessor = other.m_accessor;
    Take();
    Release(old);
    return *this;
}

DeviceHandle& DeviceHandle::operator=(DeviceHandle&& other) noexcept {
    if (this == &other) return *this;
    DeviceAccessor* const old = m_accessor;
    m_accessor = std::exchange(other.m_accessor, nullptr);
    Release(old);
    return *this;
}

void DeviceHandle::reset() { Release(std::exchange(m_accessor, nullptr)); }

// A count moves between 0 and 1 only under the transition lock, and becomes 1 only once
// the hub is active; a step between two other numbers activates nothing and needs no
// lock (every request takes and drops a handle on its hub).
void DeviceHandle::Take() {
    if (!m_accessor) return;
    std::atomic<std::int32_t>& count = m_accessor->m_handleCount;
    for (std::int32_t seen = count.load(); seen > 0;)
        if (count.compare_exchange_weak(seen, seen + 1)) return;
    std::lock_guard lock(m_accessor->m_transitionMutex);
    if (count.load() != 0) {
        count.fetch_add(1);
        return;
    }
    m_accessor->m_device->Activate();
    count.store(1);
}

DeviceHandle DeviceHandle::IfHeld(DeviceAccessor* accessor) {
    DeviceHandle handle;
    if (!accessor) return handle;
    std::atomic<std::int32_t>& count = accessor->m_handleCount;
    for (std::int32_t seen = count.load(); seen > 0;)
        if (count.compare_exchange_weak(seen, seen + 1)) {
            handle.m_accessor = accessor;
            break;
        }
    return handle;
}

void DeviceHandle::Release(DeviceAccessor* accessor) {
    if (!accessor) return;
    std::atomic<std::int32_t>& count = accessor->m_handleCount;
    for (std::int32_t seen = count.load(); seen > 1;)
        if (count.compare_exchange_weak(seen, seen - 1)) return;
    std::lock_guard lock(accessor->m_transitionMutex);
    if (count.fetch_sub(1) == 1) accessor->m_device->Deactivate();
}

LocalDevice* LocalDeviceHandle::get() const noexcept { return static_cast<LocalDevice*>(DeviceHandle::get()); }

}  // namespace qdrm::api
