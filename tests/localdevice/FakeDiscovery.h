#pragma once
// Hub discovery and the service core as a local hub sees them, recording what it is told.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "qdrmapi/device/DeviceHandle.h"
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
    // The hub kept for the descriptor's address, or none.
    api::DeviceHandle GetOrOpenDevice(const common::ConnectionDescriptor& descriptor) override {
        api::DeviceAccessor* accessor = nullptr;
        {
            std::lock_guard lock(m_mutex);
            m_openRequests.push_back(descriptor.GetAddress());
            const auto found = m_hubs.find(descriptor.GetAddress());
            if (found != m_hubs.end()) accessor = found->second.m_accessor.get();
        }
        // Taking the handle may activate the hub: not under the lock.
        return api::DeviceHandle(accessor);
    }

    // Keeps `hub` under its address, as discovery keeps the hubs it opened.
    template <typename Hub>
    Hub& AddHub(std::unique_ptr<Hub> hub) {
        Hub& kept = *hub;
        std::lock_guard lock(m_mutex);
        Kept& entry = m_hubs[kept.GetDescriptor().GetAddress()];
        entry.m_accessor = std::make_unique<api::DeviceAccessor>(&kept);
        entry.m_device = std::move(hub);
        return kept;
    }
    // Forgets every hub (each must have no handle left).
    void ClearHubs() {
        std::map<std::string, Kept> hubs;
        {
            std::lock_guard lock(m_mutex);
            hubs.swap(m_hubs);
        }
    }

    std::vector<Report> Reports() {
        std::lock_guard lock(m_mutex);
        return m_reports;
    }
    // The reports in order, for a failure's message: "dead alive ...".
    std::string ReportsText() {
        std::string text;
        for (const Report& report : Reports()) text += report.m_dead ? "dead " : "alive ";
        return text.empty() ? "none" : text;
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
    std::vector<std::string> m_openRequests;

private:
    struct Kept {
        // The hub goes before its accessor.
        std::unique_ptr<api::DeviceAccessor> m_accessor;
        std::unique_ptr<api::Device> m_device;
    };
    std::map<std::string, Kept> m_hubs;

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
