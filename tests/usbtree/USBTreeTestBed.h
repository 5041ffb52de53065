#pragma once
#include <optional>
// A USB tree over an in-memory registry loaded from a fixture, with the job pool and
// timers it runs on, a scenario that plays hot-plug notifications, and a recorder of
// every announcement in the order subscribers saw them.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "TempFolder.h"
#include "qdrmapi/usb/RegistryFixture.h"
#include "qdrmapi/usb/USBNode.h"
#include "qdrmapi/usb/USBTree.h"
#include "qdrmapi/usb/USBTreeScenario.h"
#include "qdrmlib/Settings.h"
#include "qdrmlib/TaskManager.h"
#include "CapturingAppender.h"
#include "ScopedJobPool.h"
#include "qdrmlib/TimerManager.h"
#include "qdrmplatform/disk/InMemoryDiskInformation.h"
#include "qdrmplatform/registry/InMemoryRegistry.h"

namespace qdrm::test {

// Delays short enough for tests; the limits are those of the service.
inline api::USBTreeTiming FastTiming() {
    api::USBTreeTiming timing;
    timing.m_discoverDelay = std::chrono::milliseconds(20);
    timing.m_changedDelay = std::chrono::milliseconds(10);
    return timing;
}

// For tests that run each scan themselves: requested scans never start on their own,
// so none runs beside the test's.
inline api::USBTreeTiming ManualTiming() {
    api::USBTreeTiming timing = FastTiming();
    timing.m_discoverDelay = std::chrono::hours(1);
    return timing;
}

struct Announcement {
    bool m_added;
    api::LocationID m_location;
    std::shared_ptr<api::USBNode> m_node;
};

class AnnouncementRecorder {
public:
    explicit AnnouncementRecorder(api::USBTree& tree) {
        m_added = tree.m_callbacks.added.Register([this](std::shared_ptr<api::USBNode> node) { Record(true, node); });
        m_removed =
            tree.m_callbacks.removed.Register([this](std::shared_ptr<api::USBNode> node) { Record(false, node); });
        m_changed = tree.m_callbacks.changed.Register([this] {
            std::lock_guard lock(m_mutex);
            ++m_changedSignals;
            m_condition.notify_all();
        });
    }

    // Waits (up to 10 s) until `count` announcements have been recorded; returns them
    // all and forgets them.
    std::vector<Announcement> Take(std::size_t count) {
        std::unique_lock lock(m_mutex);
        EXPECT_TRUE(m_condition.wait_for(lock, std::chrono::seconds(10), [&] { return m_seen.size() >= count; }))
            << "only " << m_seen.size() << " of " << count << " announcements";
        return std::exchange(m_seen, {});
    }
    std::size_t Pending() {
        std::lock_guard lock(m_mutex);
        return m_seen.size();
    }
    // Waits until at least `count` changed signals came.
    int WaitForChanged(int count) {
        std::unique_lock lock(m_mutex);
        m_condition.wait_for(lock, std::chrono::seconds(10), [&] { return m_changedSignals >= count; });
        return m_changedSignals;
    }

private:
    void Record(bool added, const std::shared_ptr<api::USBNode>& node) {
        std::lock_guard lock(m_mutex);
        m_seen.push_back({added, node->m_locationID, node});
        m_condition.notify_all();
    }

    std::mutex m_mutex;
    std::condition_variable m_condition;
    std::vector<Announcement> m_seen;
    int m_changedSignals = 0;
    std::shared_ptr<lib::CallbackHandleImplBase> m_added, m_removed, m_changed;
};

class USBTreeTestBed : public ::testing::Test {
protected:
    std::optional<ScopedJobPool> m_pool;

    void SetUp() override {
        // The log sink joins the logger before any thread logs.
        CapturingAppender::Instance();
        m_pool.emplace(8);
        lib::Settings::m_settingsPath = m_folder.Path();
    }
    void TearDown() override {
        m_scenario.reset();
        api::USBTree::Destroy();
        // No pool worker may outlive the test: at exit it would log into a destroyed logger.
        m_pool.reset();
    }

    // Loads fixtures/<name>.json into the registry.
    void Load(const std::string& name) {
        std::string error;
        ASSERT_TRUE(api::LoadRegistryFixtureFile(*m_registry, std::string(QDRM_USBTREE_FIXTURES) + "/" + name + ".json",
                                                 error))
            << error;
    }
    api::USBTree& MakeTree(api::USBTreeTiming timing = ManualTiming()) {
        auto& tree = api::USBTree::Create(api::USBTreePlatform{m_registry, m_disks}, timing);
        m_scenario = std::make_unique<api::USBTreeScenario>(tree, m_registry, QDRM_USBTREE_FIXTURES);
        return tree;
    }
    // One scan cycle on this thread (the first tree is announced before it returns).
    void Scan() {
        boost::system::error_code ec;
        api::USBTree::Instance()->StartDiscover(ec);
    }
    std::shared_ptr<platform::InMemoryRegistryEntry> Entry(std::string_view path) {
        auto entry = m_registry->FindEntry(path);
        EXPECT_TRUE(entry) << path;
        return entry;
    }

    TempFolder m_folder;
    std::shared_ptr<platform::InMemoryRegistry> m_registry = std::make_shared<platform::InMemoryRegistry>();
    std::shared_ptr<platform::InMemoryDiskInformation> m_disks = std::make_shared<platform::InMemoryDiskInformation>();
    std::unique_ptr<api::USBTreeScenario> m_scenario;
};

// Registry paths of the lab fixture.
inline constexpr const char* kLabController = "IOService:/PCI0/XHC1@14/XHC1";
inline constexpr const char* kLabHub2 = "IOService:/PCI0/XHC1@14/XHC1/HS01@14100000/Velquor8S@14100000";
inline constexpr const char* kLabHub3 = "IOService:/PCI0/XHC1@14/XHC1/SS01@14200000/Velquor8S@14200000";
inline constexpr const char* kLabControl =
    "IOService:/PCI0/XHC1@14/XHC1/HS01@14100000/Velquor8S@14100000/FT230X Basic UART@14190000";
inline constexpr const char* kLabPhone =
    "IOService:/PCI0/XHC1@14/XHC1/HS01@14100000/Velquor8S@14100000/Pixel 7@14110000";

}  // namespace qdrm::test
