#pragma once
// Hub discovery and the service core as a local hub sees them, recording what it is told.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "qdrmapi/device/ICoreStatus.h"
#include "qdrmapi/device/IHubDiscovery.h"

namespace qdrm::test {

class FakeDiscovery : public api::IHubDiscovery {
public:
    struct Report {
        const api::LocalDevice* m_hub;
        bool m_dead;
    };

    void DoOnDeadHubChanged(const api::LocalDevice* hub, bool dead) override {
        Record([&] { m_reports.push_back({hub, dead}); });
    }
    void FindDockPairs() override { Record([&] { ++m_dockSearches; }); }
    void UpdateAutoDiscoveredDevicesHash() override { Record([&] { ++m_hashUpdates; }); }

    std::vector<Report> Reports() {
        std::lock_guard lock(m_mutex);
        return m_reports;
    }
    // Waits until `condition` (called under the lock) holds.
    template <typename Condition>
    bool WaitFor(Condition condition, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, limit, [&] { return condition(); });
    }

    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<Report> m_reports;
    int m_dockSearches = 0;
    int m_hashUpdates = 0;

private:
    template <typename Change>
    void Record(Change change) {
        {
            std::lock_guard lock(m_mutex);
            change();
        }
        m_changed.notify_all();
    }
};

class FakeCore : public api::ICoreStatus {
public:
    bool IsShuttingDown() const override { return m_shuttingDown.load(); }
    std::atomic<bool> m_shuttingDown{false};
};

// Registers the fakes for the life of the scope.
class ScopedDiscovery {
public:
    ScopedDiscovery() {
        api::IHubDiscovery::SetCurrent(m_discovery);
        api::ICoreStatus::SetCurrent(m_core);
    }
    ~ScopedDiscovery() {
        api::IHubDiscovery::SetCurrent(nullptr);
        api::ICoreStatus::SetCurrent(nullptr);
    }
    ScopedDiscovery(const ScopedDiscovery&) = delete;
    ScopedDiscovery& operator=(const ScopedDiscovery&) = delete;

    FakeDiscovery* operator->() const { return m_discovery.get(); }
    FakeCore& Core() const { return *m_core; }

private:
    std::shared_ptr<FakeDiscovery> m_discovery = std::make_shared<FakeDiscovery>();
    std::shared_ptr<FakeCore> m_core = std::make_shared<FakeCore>();
};

}  // namespace qdrm::test
