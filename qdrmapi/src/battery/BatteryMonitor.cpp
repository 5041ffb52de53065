// The battery monitor's records: who comes and goes, lookups, and the shutdown.
#include "qdrmapi/battery/BatteryMonitor.h"

#include <pthread.h>

#include <algorithm>
#include <thread>
#include <utility>

#include "LogSections.h"
#include "qdrmapi/battery/AdbInterface.h"
#include "qdrmapi/battery/BatteryDataAndroid.h"
#include "qdrmapi/battery/BatteryDataApple.h"
#include "qdrmapi/device/ICoreStatus.h"
#include "qdrmapi/usb/USBNode.h"
#include "qdrmapi/usb/USBTree.h"
#include "qdrmlib/Log.h"
#include "qdrmlib/TimerManager.h"
#include "qdrmlib/Utf8Text.h"

namespace qdrm::api {

namespace {

// hardware_concurrency may return 0 when the count is unknown, and 1 / 2 is 0 as well; both become
// 1. Eight threads give 4.
int HalfTheHardwareThreads() { return std::max(1, static_cast<int>(std::thread::hardware_concurrency() / 2)); }

// The monitor's key of an Apple device: a 25-character UDID loses the dash after its
// 8th character, so that it equals the device's USB serial number.
std::string KeyOfUdid(std::string udid) {
    // Must stay the reverse of what BatteryDataApple does with its serial: 25 characters become 24
    // here, and the dash comes back there. Other lengths, such as 40, are kept as they are.
    if (udid.size() == 25 && udid[8] == '-') udid.erase(8, 1);
    return udid;
}

// Simulator and placeholder devices announce an all-"f" UDID.
bool IsPlaceholderUdid(const std::string& udid) {
    // The first 32 characters decide; a shorter UDID is never a placeholder, and the size test
    // keeps the range inside the string.
    return udid.size() >= 32 && std::all_of(udid.begin(), udid.begin() + 32, [](char c) { return c == 'f'; });
}

void DeviceEventCallbackWrapper(const idevice_event_t* event, void* userData) {
    // userData is the monitor given to Subscribe. A null UDID is passed on as an empty string,
    // which OnAppleDeviceConnected ignores.
    if (!event || !userData) return;
    // The library ends its event thread by cancelling it: never in the middle of the
    // monitor's work (with its locks held), but at the library's next wait.
    int cancel = 0;
    ::pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &cancel);
    static_cast<BatteryMonitor*>(userData)->DeviceEventCallback(event->event, event->udid ? event->udid : "");
    ::pthread_setcancelstate(cancel, nullptr);
}

}  // namespace

const int UPDATE_CONCURRENCY_DEFAULT = HalfTheHardwareThreads();

BatteryMonitor::BatteryMonitor(std::shared_ptr<AppleDeviceBackend> apple, BatteryMonitorTiming timing)
    : m_timing(timing), m_apple(std::move(apple)), m_life(std::make_shared<Life>()) {
    // IsStopping is static and reads this flag, so it is shared by all monitors: a new one must
    // clear what an earlier Shutdown set.
    m_stopping.store(false);
    m_life->owner = this;
    // Without a USB tree there are no node events, and devices are then announced by the Apple
    // service alone.
    if (auto* tree = USBTree::Instance()) {
        m_nodeAddedHandle = tree->m_callbacks.added.Register(
            [this](std::shared_ptr<USBNode> node) { OnUSBTreeNodeAddedOrRemoved(node, true); });
        m_nodeRemovedHandle = tree->m_callbacks.removed.Register(
            [this](std::shared_ptr<USBNode> node) { OnUSBTreeNodeAddedOrRemoved(node, false); });
    }
    // Without the Apple device service this never fires, which is fine.
    if (const idevice_error_t error = m_apple->Subscribe(DeviceEventCallbackWrapper, this); error != IDEVICE_E_SUCCESS)
        QDRM_LOG_WARN("BatteryMonitor: no Apple device events (error %d)", static_cast<int>(error));
    LoadSettings();
    // The records outlive none of their readers: the registration ends in Shutdown.
    IBatteryRecords::SetCurrent(std::shared_ptr<const IBatteryRecords>(std::shared_ptr<void>(), this));
}

BatteryMonitor::~BatteryMonitor() {
    // Skipped when Shutdown has already been called, as it is meant to run once.
    if (!m_shuttingDown.load()) Shutdown();
    {
        // m_life is shared and may outlast the monitor. Clearing the owner under the mutex means
        // that code holding the same mutex sees either a live monitor or null.
        std::lock_guard lock(m_life->mutex);
        m_life->owner = nullptr;
    }
    QDRM_LOG_DEBUG(kBatterySection, "~BatteryMonitor");
}

bool BatteryMonitor::IsStopping() { return m_stopping.load() || ICoreStatus::IsCoreShuttingDown(); }

// Anything but Apple gets an Android record, so callers must have settled the type before.
std::shared_ptr<BatteryData> BatteryMonitor::MakeRecord(const std::string& serial, USBDeviceType type) const {
    if (type == USBDeviceType::Apple) return std::make_shared<BatteryDataApple>(serial, m_apple);
    return std::make_shared<BatteryDataAndroid>(serial);
}

// Live records come before removed ones, and the removed are searched only on request. Null stands
// for an unknown serial as well as for a record without data.
std::shared_ptr<BatteryData> BatteryMonitor::GetBatteryData(std::string_view usbSerialNumber,
                                                            bool includeRemoved) const {
    std::lock_guard lock(m_mutex);
    auto found = m_batteryData.find(usbSerialNumber);
    if (found == m_batteryData.end() && includeRemoved) {
        found = m_removedBatteryData.find(usbSerialNumber);
        if (found == m_removedBatteryData.end()) return nullptr;
    } else if (found == m_batteryData.end()) {
        return nullptr;
    }
    // A record never updated has nothing to show yet.
    if (found->second->GetCurrentTime() == BatteryData::WallTime{}) return nullptr;
    return found->second;
}

BatteryMonitor::Records BatteryMonitor::GetConsoleBatteryInfo() const {
    std::lock_guard lock(m_mutex);
    // The caller gets its own map and can walk it without the lock; the records in it are still
    // the monitor's, shared by pointer.
    return m_batteryData;
}

// Takes over the caller's held lock and returns with it released; found is invalid afterwards.
// Emptiness is tested while the lock still holds, but the timer is stopped after the release, so
// the timer code never runs under m_mutex here.
void BatteryMonitor::MoveToRemoved(std::unique_lock<std::mutex>& lock, Records::iterator found) {
    found->second->m_removedTime = std::chrono::steady_clock::now();
    m_removedBatteryData[found->first] = found->second;
    m_batteryData.erase(found);
    const bool none = m_batteryData.empty();
    lock.unlock();
    if (none) StopUpdateTimer();
}

// Keeps the records in step with the USB tree. A node that leaves moves its record to the removed
// ones; one that comes back gets its old record, and a new phone gets a fresh one. A node that
// changes nothing can still set off an update that was pending.
void BatteryMonitor::OnUSBTreeNodeAddedOrRemoved(const std::shared_ptr<USBNode>& node, bool added) {
    const lib::CallbackActiveScope active(m_callbackActive);
    if (!node || m_shuttingDown.load()) return;
    const std::string key = node->m_serialNumber;
    const USBDeviceType type = node->GetDeviceType();
    std::unique_lock lock(m_mutex);
    if (const auto found = m_batteryData.find(key); found != m_batteryData.end()) {
        if (!added) return MoveToRemoved(lock, found);
    } else if (added && !key.empty()) {
        // A node whose type is neither Apple nor Android counts as Android here, so a returning
        // phone not yet recognised still finds its old record. Creating a new record below
        // requires a definite type.
        const USBDeviceType kind = type == USBDeviceType::Apple ? USBDeviceType::Apple : USBDeviceType::Android;
        if (const auto removed = m_removedBatteryData.find(key);
            removed != m_removedBatteryData.end() && removed->second->GetType() == kind) {
            // The same object goes back, with its starting level and identity, so nothing known
            // has to be read again. It is copied to the live map before the erase invalidates the
            // iterator.
            removed->second->m_removedTime = {};
            m_batteryData[key] = removed->second;
            m_removedBatteryData.erase(removed);
            lock.unlock();
            return TriggerUpdate(m_timing.m_returned);
        }
        if (type == USBDeviceType::Android || type == USBDeviceType::Apple) {
            if (type == USBDeviceType::Android && !m_adbAvailable.load()) {
                // The server may take its time: readers of the records must not wait for it.
                lock.unlock();
                CheckADB();
                lock.lock();
            }
            // The lock may have been dropped above and another event may have added the key
            // meanwhile; try_emplace then keeps the record already there.
            m_batteryData.try_emplace(key, MakeRecord(key, type));
            lock.unlock();
            return TriggerUpdate(m_timing.m_newDevice);
        }
    }
    lock.unlock();
    if (m_updatePending.load()) TriggerUpdate(m_timing.m_postponed);
}

void BatteryMonitor::DeviceEventCallback(int event, const std::string& udid) {
    static constexpr const char* kNames[] = {"IDEVICE_DEVICE_ADD", "IDEVICE_DEVICE_REMOVE", "IDEVICE_DEVICE_PAIRED"};
    // The event values start at 1, hence the shift by one into kNames: a removal, 2, reads
    // kNames[1]. The range test must come before that access.
    const bool known = event >= IDEVICE_DEVICE_ADD && event <= IDEVICE_DEVICE_PAIRED;
    QDRM_LOG_DEBUG(kBatterySection, "BATTERY EVENT : %s : %s", known ? kNames[event - 1] : "?",
                   PrintableText(udid).c_str());
    if (!known) {
        if (auto* logger = lib::logger::default_logger();
            logger && logger->IsEnabled(lib::logger::level::Debug, kBatterySection))
            QDRM_LOG_WARN("Unknown idevice_event_type: %d", event);
        return;
    }
    // A paired event takes the same way as an added one: the record normally exists by then, so it
    // leads to a fresh update.
    if (event == IDEVICE_DEVICE_REMOVE)
        OnAppleDeviceDisconnected(udid);
    else
        OnAppleDeviceConnected(udid);
}

void BatteryMonitor::OnAppleDeviceConnected(const std::string& udid) {
    const lib::CallbackActiveScope active(m_callbackActive);
    if (IsStopping() || udid.empty() || IsPlaceholderUdid(udid)) return;
    const std::string key = KeyOfUdid(udid);
    std::unique_lock lock(m_mutex);
    // Unlike the USB path, this one takes back an old record only within m_appleReturn of its
    // removal. After that the device starts with a new record, and with a new starting level.
    if (const auto removed = m_removedBatteryData.find(key);
        removed != m_removedBatteryData.end() &&
        std::chrono::steady_clock::now() - removed->second->m_removedTime < m_timing.m_appleReturn) {
        removed->second->m_removedTime = {};
        m_batteryData[key] = removed->second;
        m_removedBatteryData.erase(removed);
        lock.unlock();
        return TriggerUpdate(m_timing.m_returned);
    }
    if (!m_batteryData.contains(key)) {
        lock.unlock();
        // The record gets the UDID as announced, dash included, while the map uses the key without
        // it. Built from either form, the record ends up with the same serial.
        auto record = MakeRecord(udid, USBDeviceType::Apple);
        lock.lock();
        m_batteryData[key] = std::move(record);
    }
    lock.unlock();
    TriggerUpdate(m_timing.m_newDevice);
}

void BatteryMonitor::OnAppleDeviceDisconnected(const std::string& udid) {
    const lib::CallbackActiveScope active(m_callbackActive);
    std::unique_lock lock(m_mutex);
    // The USB tree may report the same unplugging first; the key is then gone from the live map
    // and nothing is left to do.
    if (const auto found = m_batteryData.find(KeyOfUdid(udid)); found != m_batteryData.end())
        MoveToRemoved(lock, found);
}

// The order matters: the flags turn new work away, the event sources are cut off, and a running
// pass gets time to end before the records are taken. After that the timer is stopped and
// callbacks still under way are awaited. Both waits have a limit, so shutdown goes on even if a
// device does not answer.
void BatteryMonitor::Shutdown() {
    QDRM_LOG_DEBUG(kBatterySection, "BatteryMonitor::Shutdown()");
    m_shuttingDown.store(true);
    m_stopping.store(true);
    m_nodeAddedHandle.reset();
    m_nodeRemovedHandle.reset();
    // No device event may reach the monitor after this (nor after its records are gone).
    m_apple->Unsubscribe();
    // The registered pointer does not own the monitor, so it has to be withdrawn while the monitor
    // still exists.
    IBatteryRecords::SetCurrent(nullptr);

    // A pass in progress notices the flags at its next step and its devices' reads give up.
    const auto deadline = std::chrono::steady_clock::now() + m_timing.m_passWait;
    QDRM_LOG_DEBUG(kBatterySection, "BatteryMonitor::Shutdown() - Waiting for update to finish");
    while (m_updatesRunning.load() != 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));

    // Declared outside the locked block: the maps are emptied under the lock, but records they
    // hold last are destroyed when this method ends, without it.
    Records records;
    Records removed;
    {
        std::lock_guard lock(m_mutex);
        records.swap(m_batteryData);
        removed.swap(m_removedBatteryData);
    }
    StopUpdateTimer();
    if (!m_callbackActive.Wait(m_timing.m_callbackWait.count()))
        QDRM_LOG_WARN("Failed to shutdown Battery Monitor in good time");
    QDRM_LOG_DEBUG(kBatterySection, "BatteryMonitor::Shutdown() DONE");
}

void BatteryMonitor::CheckADB() {
    std::string reply;
    // The list of devices in the reply is not used; an answered request is enough to show that the
    // server runs.
    m_adbAvailable.store(AdbInterface::Request(reply, "host:devices"));
}

void BatteryMonitor::CheckLibUsbMuxD() { m_usbmuxdAvailable.store(true); }

}  // namespace qdrm::api
