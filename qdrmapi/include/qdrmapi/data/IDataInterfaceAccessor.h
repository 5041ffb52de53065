#pragma once
// One block of a hub's state: a record and the recursive lock that guards it.
// Records are read and written only through IDataAccessorInstance views.
#include <mutex>

namespace qdrm::api {

class Device;

template <typename T>
class IDataAccessorInstance;

template <typename T>
class IDataInterfaceAccessor {
public:
    explicit IDataInterfaceAccessor(Device& device) : m_device(device) {}
    virtual ~IDataInterfaceAccessor() = default;
    IDataInterfaceAccessor(const IDataInterfaceAccessor&) = delete;
    IDataInterfaceAccessor& operator=(const IDataInterfaceAccessor&) = delete;

    Device& GetDevice() const { return m_device; }

private:
    friend class IDataAccessorInstance<T>;
    friend class IDataAccessorInstance<const T>;

    Device& m_device;
    T m_data;
    mutable std::recursive_mutex m_mutex;
};

}  // namespace qdrm::api
