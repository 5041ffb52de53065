#pragma once
// Counted references to a hub. Hub discovery keeps one DeviceAccessor per hub for as
// long as the hub object exists; every DeviceHandle made from it counts on it. The
// handle that raises the count from 0 activates the hub, the one that brings it back
// to 0 deactivates it. Every accessor is entered in DeviceHandleCount while it exists,
// so that the status console can count the live handles on each.
#include <atomic>
#include <cstdint>
#include <list>
#include <map>
#include <mutex>

#include "qdrmapi/device/Device.h"
#include "qdrmplatform/FixedString.h"

namespace qdrm::api {

class LocalDevice;
class DeviceHandle;

class DeviceAccessor {
public:
    // Enters the accessor in DeviceHandleCount; the destructor takes it out.
    explicit DeviceAccessor(Device* device);
    ~DeviceAccessor();
    DeviceAccessor(const DeviceAccessor&) = delete;
    DeviceAccessor& operator=(const DeviceAccessor&) = delete;

    Device* m_device;
    // The live handles on the hub: each counts once, from its making to its end; a move
    // hands its place on.
    std::atomic<std::int32_t> m_handleCount{0};
    // Makes a count's step from or to 0 and the activation it causes one step, so that a
    // handle taken while the last one is being dropped never finds its hub deactivated.
    std::mutex m_transitionMutex;
};

// The accessors that exist, for the count of live handles on each. Only an accessor's
// making and end take the registry's lock: a handle counts on its accessor alone, so
// that handles taken and dropped on many threads at once (every request takes one) share
// no lock. The registry lives until the process ends, so accessors in static objects may
// go last.
class DeviceHandleCount {
public:
    // Accessor to its number of live handles.
    using Handles = std::map<const DeviceAccessor*, int>;

    // One live handle: what its hub is.
    struct DeviceInfo {
        common::ConnectionDescriptor descriptor;
        FixedString<24> model;
        FixedString<24> firmware;
    };

    static void Enter(const DeviceAccessor* accessor);
    static void Leave(const DeviceAccessor* accessor);
    // The counts as they are now.
    static Handles GetHandles();
    // The number of live handles.
    static int GetTotalHandleCount();
    // Appends one entry per live handle, by accessor. The hubs are read after the
    // registry's lock is released, so that no hub lock is ever taken under it.
    static void GetOpenDeviceHandles(std::list<DeviceInfo>& out);
};

class DeviceHandle {
public:
    DeviceHandle() noexcept = default;
    // A new reference to the accessor's hub; empty for a null accessor.
    explicit DeviceHandle(DeviceAccessor* accessor) : m_accessor(accessor) { Take(); }
    DeviceHandle(const DeviceHandle& other) : m_accessor(other.m_accessor) { Take(); }
    // Moving keeps the count: the new handle takes the old one's place.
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
