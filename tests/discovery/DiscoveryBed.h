#pragma once
// Hub discovery over a USB tree read from a rack fixture in memory, with hubs that are
// fakes made by the test's factory, a job pool and timers, a settings folder for the
// saved snapshots, and the service core's shutting-down flag.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "CapturingAppender.h"
#include "Eventually.h"
#include "FakeHub.h"
#include "RackFixture.h"
#include "ScopedJobPool.h"
#include "TempFolder.h"
#include "qdrmapi/device/DynamicDevice.h"
#include "qdrmapi/device/ICoreStatus.h"
#include "qdrmapi/discovery/CoreDiscovery.h"
#include "qdrmapi/usb/RegistryFixture.h"
#include "qdrmapi/usb/USBTree.h"
#include "qdrmapi/usb/USBNode.h"
#include "qdrmapi/usb/USBTreeScenario.h"
#include "qdrmlib/Settings.h"
#include "qdrmplatform/disk/InMemoryDiskInformation.h"
#include "qdrmplatform/registry/InMemoryRegistry.h"

namespace qdrm::test {

using namespace std::chrono_literals;

class FakeCoreStatus : public api::ICoreStatus {
public:
    bool IsShuttingDown() const override { return m_shuttingDown.load(); }
    std::atomic<bool> m_shuttingDown{false};
};

// Hubs of a rack, each on its own fake port ("/dev/fake-hub-N").
inline std::vector<rack::RackHub> Hubs(std::size_t count) {
    std::vector<rack::RackHub> hubs;
    for (std::size_t i = 0; i < count; ++i)
        hubs.push_back({"Velquor8S", "SIM0000" + std::to_string(i + 1), "/dev/fake-hub-" + std::to_string(i + 1), true});
    return hubs;
}

class DiscoveryBed : public ::testing::Test {
protected:
    DiscoveryBed() {
        lib::Settings::m_settingsPath = m_folder.Path();
        api::ICoreStatus::SetCurrent(m_core);
        m_log.Clear();
    }
    ~DiscoveryBed() override {
        api::CoreDiscovery::Destroy();
        m_scenario.reset();
        api::USBTree::Destroy();
        api::ICoreStatus::SetCurrent(nullptr);
    }

    // The tree of the rack, scanned, with discovery following it.
    void Start(const std::vector<rack::RackHub>& hubs) {
        std::string error;
        ASSERT_TRUE(api::LoadRegistryFixture(*m_registry, rack::MakeRackFixture(hubs), {}, error)) << error;
        api::USBTreeTiming timing;
        timing.m_discoverDelay = 20ms;
        timing.m_changedDelay = 10ms;
        auto& tree = api::USBTree::Create(api::USBTreePlatform{m_registry, m_disks}, timing);
        m_scenario = std::make_unique<api::USBTreeScenario>(tree, m_registry);
        MakeDiscovery();
        m_scenario->Start();
    }
    void MakeDiscovery() {
        api::CoreDiscoveryTiming timing = m_timing;
        timing.m_openWait = 2s;
        m_discovery = &api::CoreDiscovery::Create(timing, [this](const common::ConnectionDescriptor& d) { return Make(d); });
        m_changed = m_discovery->m_onDiscoverChanged.Register([this] { ++m_changes; });
        m_initial = m_discovery->m_onInitialDiscoveryComplete.Register([this] { ++m_initialCompletions; });
        m_dead = m_discovery->m_onDeadHubChanged.Register(
            [this](const api::Device* hub, bool dead, boost::system::error_code error) {
                std::lock_guard lock(m_mutex);
                m_deadReports.push_back({hub, dead, error});
            });
    }

    // Waits until the hub with the serial number is registered and its discovery is over.
    FakeHub* WaitForHub(const std::string& serial) {
        FakeHub* hub = nullptr;
        EXPECT_TRUE(Eventually([&] {
            hub = Made(serial);
            return hub && m_discovery->GetOpenedDevice(Serial(serial)) && !m_log.Matching("waited for").empty();
        })) << serial;
        return hub;
    }
    FakeHub* Made(const std::string& serial) {
        std::lock_guard lock(m_mutex);
        const auto found = m_made.find(serial);
        return found == m_made.end() ? nullptr : found->second;
    }
    std::size_t MadeCount() {
        std::lock_guard lock(m_mutex);
        return m_madeCount;
    }
    static common::ConnectionDescriptor Serial(const std::string& serial, const std::string& port = {}) {
        common::ConnectionDescriptor descriptor(common::ConnectionDescriptor::Type::Serial, port);
        descriptor.SetSerialNumber(serial);
        return descriptor;
    }
    // The registry path of hub `index` (from 0) of the rack.
    static std::string HubPath(std::size_t index) {
        char location[16];
        std::snprintf(location, sizeof location, "%08x", rack::RackHubLocation(index));
        char port[8];
        std::snprintf(port, sizeof port, "%02zu", index % 15 + 1);
        const std::string controller = "XHC" + std::to_string(index / 15 + 1);
        return "IOService:/" + controller + "@" + std::to_string(index / 15 + 1) + "/" + controller + "/HS" + port + "@" +
               location + "/Velquor8S@" + location;
    }
    // The registry path of the device on charging port `port` of hub `index`.
    static std::string DevicePath(const std::vector<rack::RackHub>& hubs, std::size_t index, unsigned port) {
        char location[16];
        std::snprintf(location, sizeof location, "%08x", rack::RackDeviceLocation(hubs.at(index), index, port));
        return HubPath(index) + "/Device@" + location;
    }
    // Hub `index`'s entry as the rack writes it, plugged into its port.
    void Plug(const std::vector<rack::RackHub>& hubs, std::size_t index) { Publish(hubs, HubPath(index)); }
    void Unplug(std::size_t index) {
        std::string error;
        ASSERT_TRUE(m_scenario->TerminateNode(HubPath(index), error)) << error;
    }
    // The device on charging port `port` of hub `index` leaves the tree, or comes back.
    void UnplugDevice(const std::vector<rack::RackHub>& hubs, std::size_t index, unsigned port) {
        std::string error;
        ASSERT_TRUE(m_scenario->TerminateNode(DevicePath(hubs, index, port), error)) << error;
    }
    void PlugDevice(const std::vector<rack::RackHub>& hubs, std::size_t index, unsigned port) {
        Publish(hubs, DevicePath(hubs, index, port));
    }
    // The entry at `path` of the rack's tree, published under its parent.
    void Publish(const std::vector<rack::RackHub>& hubs, const std::string& path) {
        const std::string text = rack::MakeRackFixture(hubs);
        platform::InMemoryRegistry scratch;
        std::string error;
        ASSERT_TRUE(api::LoadRegistryFixture(scratch, text, {}, error)) << error;
        auto entry = scratch.FindEntry(path);
        ASSERT_TRUE(entry) << path;
        const auto parent = std::static_pointer_cast<platform::InMemoryRegistryEntry>(entry->Parent("IOService"));
        parent->RemoveChild("IOService", entry);
        ASSERT_TRUE(m_scenario->PublishNode(path.substr(0, path.rfind('/')), entry, error)) << error;
    }

    struct DeadReport {
        const api::Device* m_hub;
        bool m_dead;
        boost::system::error_code m_error;
    };
    std::vector<DeadReport> DeadReports() {
        std::lock_guard lock(m_mutex);
        return m_deadReports;
    }

    // Hubs reached over TCP are made too (the service makes none yet).
    bool m_makeNetworkHubs = false;
    // Composites are the service's own, opening their members through discovery.
    bool m_realComposites = false;
    // Called with each hub made, before discovery waits on it. Tests set it while
    // discovery jobs of an earlier step may still make hubs, hence the lock.
    class Configure {
    public:
        Configure& operator=(std::function<void(FakeHub&)> configure) {
            std::lock_guard lock(m_mutex);
            m_configure = std::move(configure);
            return *this;
        }
        std::function<void(FakeHub&)> Get() const {
            std::lock_guard lock(m_mutex);
            return m_configure;
        }

    private:
        mutable std::mutex m_mutex;
        std::function<void(FakeHub&)> m_configure;
    } m_configure;

    CapturingAppender& m_log = CapturingAppender::Instance();
    ScopedJobPool m_pool{8};
    TempFolder m_folder;
    std::shared_ptr<FakeCoreStatus> m_core = std::make_shared<FakeCoreStatus>();
    std::shared_ptr<platform::InMemoryRegistry> m_registry = std::make_shared<platform::InMemoryRegistry>();
    std::shared_ptr<platform::InMemoryDiskInformation> m_disks = std::make_shared<platform::InMemoryDiskInformation>();
    std::unique_ptr<api::USBTreeScenario> m_scenario;
    api::CoreDiscovery* m_discovery = nullptr;
    api::CoreDiscoveryTiming m_timing;  // before Start
    std::atomic<int> m_changes{0};
    std::atomic<int> m_initialCompletions{0};

private:
    std::unique_ptr<api::Device> Make(const common::ConnectionDescriptor& descriptor) {
        using Type = common::ConnectionDescriptor::Type;
        const bool network = m_makeNetworkHubs && descriptor.GetType() == Type::Socket;
        if (descriptor.GetType() != Type::Serial && descriptor.GetType() != Type::Dynamic && !network) return nullptr;
        if (m_realComposites && descriptor.GetType() == Type::Dynamic) return std::make_unique<api::DynamicDevice>(descriptor);
        auto hub = std::make_unique<FakeHub>(descriptor);
        if (const auto configure = m_configure.Get()) configure(*hub);
        std::lock_guard lock(m_mutex);
        ++m_madeCount;
        m_made[descriptor.GetSerialNumber().empty() ? descriptor.GetAddress() : descriptor.GetSerialNumber()] = hub.get();
        return hub;
    }

    std::mutex m_mutex;
    std::map<std::string, FakeHub*> m_made;
    std::size_t m_madeCount = 0;
    std::vector<DeadReport> m_deadReports;
    std::shared_ptr<lib::CallbackHandleImplBase> m_changed, m_initial, m_dead;
};

}  // namespace qdrm::test
