#pragma once
// The cloud inventory as the USB tree and the hubs see it, recording what it is told.
#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "qdrmapi/usb/ICloudDeviceUpdates.h"

namespace qdrm::test {

class FakeCloud : public api::ICloudDeviceUpdates {
public:
    void CheckDeviceHashForUpdate(const std::shared_ptr<api::USBNode>& node) const override {
        std::lock_guard lock(m_mutex);
        m_nodes.push_back(node);
    }
    void CheckHubsForUpdateAfterActivation() const override { ++m_hubChecks; }

    std::vector<std::shared_ptr<api::USBNode>> Nodes() const {
        std::lock_guard lock(m_mutex);
        return m_nodes;
    }

    mutable std::atomic<int> m_hubChecks{0};

private:
    mutable std::mutex m_mutex;
    mutable std::vector<std::shared_ptr<api::USBNode>> m_nodes;
};

// Makes a fake cloud the current receiver for the life of the scope.
class ScopedCloud {
public:
    ScopedCloud() { api::ICloudDeviceUpdates::SetCurrent(m_cloud); }
    ~ScopedCloud() { api::ICloudDeviceUpdates::SetCurrent(nullptr); }
    ScopedCloud(const ScopedCloud&) = delete;
    ScopedCloud& operator=(const ScopedCloud&) = delete;

    FakeCloud* operator->() const { return m_cloud.get(); }

private:
    std::shared_ptr<FakeCloud> m_cloud = std::make_shared<FakeCloud>();
};

}  // namespace qdrm::test
