#pragma once
// A view of one block of a hub's state that holds the block's lock while it is
// locked. Views built with std::defer_lock can be locked together with
// std::lock / std::scoped_lock, which takes them without deadlock in any order.
#include <memory>
#include <mutex>
#include <system_error>
#include <type_traits>
#include <utility>

#include "qdrmapi/data/IDataInterfaceAccessor.h"

namespace qdrm::api {

template <typename T>
class IDataAccessorInstance {
    using Record = std::remove_const_t<T>;
    using Block = std::conditional_t<std::is_const_v<T>, const IDataInterfaceAccessor<Record>,
                                     IDataInterfaceAccessor<Record>>;

public:
    // A view that holds the lock on return.
    explicit IDataAccessorInstance(Block& block) : IDataAccessorInstance(block, std::defer_lock) { lock(); }
    // A view that does not hold the lock yet.
    IDataAccessorInstance(Block& block, std::defer_lock_t) noexcept
        : m_mutex(&block.m_mutex), m_data(&block.m_data) {}

    IDataAccessorInstance(IDataAccessorInstance&& other) noexcept
        : m_mutex(other.m_mutex),
          m_ownsLock(std::exchange(other.m_ownsLock, false)),
          m_data(other.m_data),
          m_keepAlive(std::move(other.m_keepAlive)) {}
    IDataAccessorInstance& operator=(IDataAccessorInstance&& other) noexcept {
        if (this != &other) {
            if (m_ownsLock) m_mutex->unlock();
            m_mutex = other.m_mutex;
            m_data = other.m_data;
            m_ownsLock = std::exchange(other.m_ownsLock, false);
            m_keepAlive = std::move(other.m_keepAlive);
        }
        return *this;
    }
    IDataAccessorInstance(const IDataAccessorInstance&) = delete;
    IDataAccessorInstance& operator=(const IDataAccessorInstance&) = delete;

    ~IDataAccessorInstance() {
        if (m_ownsLock) m_mutex->unlock();
    }

    T& operator*() const noexcept { return *m_data; }
    T* operator->() const noexcept { return m_data; }
    T* get() const noexcept { return m_data; }

    void lock() {
        if (m_ownsLock) throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur));
        m_mutex->lock();
        m_ownsLock = true;
    }
    bool try_lock() {
        if (m_ownsLock) throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur));
        m_ownsLock = m_mutex->try_lock();
        return m_ownsLock;
    }
    void unlock() {
        if (!m_ownsLock) throw std::system_error(std::make_error_code(std::errc::operation_not_permitted));
        m_mutex->unlock();
        m_ownsLock = false;
    }
    bool owns_lock() const noexcept { return m_ownsLock; }

    // Keeps `owner` (whatever keeps the block's hub alive) until the view is gone; it
    // is let go after the lock.
    void KeepAlive(std::shared_ptr<const void> owner) noexcept { m_keepAlive = std::move(owner); }

private:
    std::recursive_mutex* m_mutex;
    bool m_ownsLock = false;
    T* m_data;
    std::shared_ptr<const void> m_keepAlive;
};

}  // namespace qdrm::api
