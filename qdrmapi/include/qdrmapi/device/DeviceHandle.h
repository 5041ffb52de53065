#pragma once
// Counted references to a hub. Hub discovery keeps one DeviceAccessor per hub for as
// long as the hub object exists; every DeviceHandle made from it counts on it. The
// handle that raises the count from 0 activates the hub, the one that brings it back
// to 0 deactivates it. Every live handle is also recorded in DeviceHandleCount, which
// the status console shows.
#include <atomic>
#include <cstdint>
#include <list>
#include <map>
#include <mutex>
#include <set>

#include "qdrmapi/device/Device.h"
#include "qdrmplatform/FixedString.h"

namespace qdrm::api {

class LocalDevice;
class DeviceHandle;

class DeviceAccessor {
public:
    explicit DeviceAccessor(Device* device) noexcept : m_device(device) {}
    DeviceAccessor(const DeviceAccessor&) = delete;
    DeviceAccessor& operator=(const DeviceAccessor&) = delete;

    Device* m_device;
    std::atomic<std::int32_t> m_handleCount{0};
    // Makes a count's step from or to 0 and the activation it causes one step, so that a
    // handle taken while the last one is being dropped never finds its hub deactivated.
    std::mutex m_transitionMutex;
};

// Which handle objects refer to which accessor. Accessors, once entered, stay. The
// registry lives until the process ends, so handles in static objects may go last.
class DeviceHandleCount {
public:
    using Handles = std::map<const DeviceAccessor*, std::set<const DeviceHandle*>>;

    // One live handle: what its hub is.
    struct DeviceInfo {
        common::ConnectionDescriptor descriptor;
        FixedString<24> model;
        FixedString<24> firmware;
    };

    // Both do nothing for an empty accessor.
    static void Add(const DeviceAccessor* accessor, const DeviceHandle* handle);
    static void Remove(const DeviceAccessor* accessor, const DeviceHandle* handle);
    // A copy of the registry.
    static Handles GetHandles();
    // The number of live handles.
    static int GetTotalHandleCount();
    // Appends one entry per live handle, by accessor and then handle address. The hubs
    // are read after the registry's lock is released, so that no hub lock is ever taken
    // under it.
    static void GetOpenDeviceHandles(std::list<DeviceInfo>& out);
};

class DeviceHandle {
public:
    DeviceHandle() noexcept = default;
    // A new reference to the accessor's hub; empty for a null accessor.
    explicit DeviceHandle(DeviceAccessor* accessor) : m_accessor(accessor) { Take(); }
    DeviceHandle(const DeviceHandle& other) : m_accessor(other.m_accessor) { Take(); }
    // Moving keeps the count and moves the registry entry to the new handle.
    DeviceHandle(DeviceHandle&& other) noexcept;
    DeviceHandle& operator=(const DeviceHandle& other);
    DeviceHandle& operator=(DeviceHandle&& other) noexcept;
    ~DeviceHandle() { Release(m_accessor); }
    // A new reference only while the hub has one already (it is active): taking it never
    // activates the hub, which may wait on its serial link. Empty otherwise.
    static DeviceHandle IfHeld(DeviceAccessor* accessor);

    void reset();

    Device* get() const noexcept { return m_accessor ? m_accessor->m_device : nullptr; }
    Device* operator->() const noexcept { return get(); }
    Device& operator*() const noexcept { return *get(); }
    explicit operator bool() const noexcept { return get() != nullptr; }
    DeviceAccessor* GetAccessor() const noexcept { return m_accessor; }

private:
    // Counts this handle on m_accessor; the reverse for `accessor`.
    void Take();
    void Release(DeviceAccessor* accessor);

    DeviceAccessor* m_accessor = nullptr;
};

// A handle whose hub is known to be a local one.
class LocalDeviceHandle : public DeviceHandle {
public:
    using DeviceHandle::DeviceHandle;

    LocalDevice* get() const noexcept;
    LocalDevice* operator->() const noexcept { return get(); }
    LocalDevice& operator*() const noexcept { return *get(); }
};

}  // namespace qdrm::api
