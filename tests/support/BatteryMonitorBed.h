#pragma once
// The battery monitor for one test: its settings in a private folder, the job pool and
// timers, a USB tree that has been scanned, a fake adb server, and simulated Apple
// devices; short delays. Devices arrive as the USB tree would announce them.
#include <chrono>
#include <memory>
#include <string>

#include "Eventually.h"
#include "FakeAdbServer.h"
#include "FakeUSBTree.h"
#include "PlistBuilder.h"
#include "ScopedJobPool.h"
#include "TempFolder.h"
#include "qdrmapi/battery/AdbInterface.h"
#include "qdrmapi/battery/BatteryMonitor.h"
#include "qdrmapi/battery/SimulatedAppleBackend.h"
#include "qdrmapi/usb/USBNode.h"
#include "qdrmlib/Settings.h"

namespace qdrm::test {

inline api::BatteryMonitorTiming FastBatteryTiming() {
    api::BatteryMonitorTiming timing;
    timing.m_newDevice = std::chrono::milliseconds(50);
    timing.m_returned = std::chrono::milliseconds(250);
    timing.m_postponed = std::chrono::milliseconds(100);
    timing.m_removedKeep = std::chrono::milliseconds(250);
    timing.m_appleReturn = std::chrono::seconds(3);
    timing.m_passWait = std::chrono::seconds(5);
    timing.m_callbackWait = std::chrono::seconds(2);
    return timing;
}

class BatteryMonitorBed {
public:
    // `settings`: members of the settings file; the adb server's address is the fake's
    // unless they name one.
    explicit BatteryMonitorBed(const std::string& settings = "", api::BatteryMonitorTiming timing = FastBatteryTiming(),
                               std::uint64_t workers = 8)
        : m_pool(workers), m_apple(std::make_shared<api::SimulatedAppleBackend>()) {
        lib::Settings::Destroy();
        lib::Settings::m_settingsPath = m_folder.Path();
        std::string members = settings;
        if (members.find("\"battery-adb-server\"") == std::string::npos)
            members += (members.empty() ? "" : ", ") + std::string("\"battery-adb-server\": \"127.0.0.1:") +
                       std::to_string(m_adb.Port()) + "\"";
        m_folder.Write(lib::Settings::GetSettingsFilename().filename(), "{" + members + "}");
        api::AdbServer server;
        server.m_timeout = std::chrono::seconds(5);
        api::AdbInterface::SetServer(server);
        api::BatteryMonitor::Create(m_apple, timing);
    }
    ~BatteryMonitorBed() {
        api::BatteryMonitor::Destroy();
        lib::Settings::Destroy();
        lib::Settings::m_settingsPath.clear();
        api::AdbInterface::SetServer({});
    }
    BatteryMonitorBed(const BatteryMonitorBed&) = delete;
    BatteryMonitorBed& operator=(const BatteryMonitorBed&) = delete;

    static api::BatteryMonitor& Monitor() { return *api::BatteryMonitor::Instance(); }

    static std::shared_ptr<api::USBNode> Node(const std::string& serial, api::USBDeviceType type) {
        auto node = std::make_shared<api::USBNode>();
        node->m_serialNumber = serial;
        node->SetDeviceType(type);
        return node;
    }
    // The USB tree's announcements of a device.
    static void Attach(const std::string& serial, api::USBDeviceType type) {
        Monitor().OnUSBTreeNodeAddedOrRemoved(Node(serial, type), true);
    }
    static void Detach(const std::string& serial, api::USBDeviceType type) {
        Monitor().OnUSBTreeNodeAddedOrRemoved(Node(serial, type), false);
    }
    // A simulated Apple device (its members as SimulatedAppleBackend describes them).
    void ApplePhone(const std::string& udid, plist_t members) {
        m_apple->Change(udid, [members](plist_t device) { plist::Merge(device, members); });
    }
    // One that answers with its battery level only.
    void ApplePhone(const std::string& udid, std::uint64_t level) {
        using namespace plist;
        ApplePhone(
            udid,
            Dict({{"Values", Dict({{"com.apple.mobile.battery", Dict({{"BatteryCurrentCapacity", Uint(level)}})}})}}));
    }

    // An Android phone the fake adb server lists, whose battery is at `level`.
    void AndroidPhone(const std::string& serial, int level) {
        m_adb.On("host:devices", {FakeAdbServer::Okay(serial + "\tdevice\n")});
        m_adb.AddDevice(serial);
        m_adb.Shell(serial, "dumpsys battery", "  level: " + std::to_string(level) + "\n");
    }

    // The record, once it has been updated (waits up to 10 s).
    static std::shared_ptr<api::BatteryData> Updated(const std::string& serial) {
        std::shared_ptr<api::BatteryData> record;
        Eventually([&] { return (record = Monitor().GetBatteryData(serial, false)) != nullptr; });
        return record;
    }

    TempFolder m_folder;
    ScopedJobPool m_pool;
    ScopedUSBTree m_tree;
    FakeAdbServer m_adb;
    std::shared_ptr<api::SimulatedAppleBackend> m_apple;
};

}  // namespace qdrm::test
