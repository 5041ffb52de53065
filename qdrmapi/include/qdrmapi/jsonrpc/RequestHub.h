#pragma once
// The hub a request names, as its checks found it: the handle that the decision of where
// to answer holds for the answer (HeldHubs), read in place, or a handle of its own. One
// found in place lives no longer than the answer it was found for.
#include <utility>

#include "qdrmapi/device/DeviceHandle.h"

namespace qdrm::api {

class RequestHub {
public:
    RequestHub() noexcept = default;
    explicit RequestHub(const DeviceHandle& held) noexcept : m_held(&held) {}
    explicit RequestHub(DeviceHandle&& own) noexcept : m_own(std::move(own)) {}

    const DeviceHandle& Handle() const noexcept { return m_held ? *m_held : m_own; }
    operator const DeviceHandle&() const noexcept { return Handle(); }
    Device* get() const noexcept { return Handle().get(); }
    Device* operator->() const noexcept { return get(); }
    Device& operator*() const noexcept { return *get(); }
    explicit operator bool() const noexcept { return get() != nullptr; }
    void reset() noexcept {
        m_held = nullptr;
        m_own.reset();
    }

private:
    const DeviceHandle* m_held = nullptr;
    DeviceHandle m_own;
};

}  // namespace qdrm::api
