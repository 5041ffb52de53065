/*
 * Keeps the table of opened hub handles, counts how many handles are open per serial number, and
 * closes handles that stay idle beyond a limit. Opening a hub adds an entry and arms a one-shot
 * timer; when it fires, expired entries are removed and the timer is armed again if others remain.
 * A Use guards an entry during a request, and flashing firmware also keeps it from expiring.
 * m_mutex protects the table, the counts and the timer, while a second mutex covers the firmware
 * callback. Entries and timers are moved out under the lock and released after it.
 */
#include "qdrmapi/jsonrpc/DaemonHandleManager.h"

#include <utility>

#include "LogSections.h"
#include "qdrmapi/core/Core.h"
#include "qdrmapi/device/LocalDevice.h"
#include "qdrmlib/Log.h"
#include "qdrmlib/TimerManager.h"
#include "qdrmlib/Utf8Text.h"

namespace qdrm::api {

DaemonHandleManager::DaemonHandleManager(std::chrono::nanoseconds idleLimit) : m_idleLimit(idleLimit) {}

// The subscription ends before the table is emptied, so no progress report can arm a timer again
// after CloseAll. The local handle is declared before the lock and therefore destroyed after it is
// released.
DaemonHandleManager::~DaemonHandleManager() {
    {
        // Once the handle is gone no callback runs into this object.
        std::shared_ptr<lib::CallbackHandleImplBase> subscription;
        std::lock_guard lock(m_subscriptionMutex);
        subscription.swap(m_firmwareProgressHandle);
    }
    CloseAll();
}

// Called on each opening, but registers only once. If there is no Core yet it does nothing, and
// the next opening tries again.
void DaemonHandleManager::SubscribeToFirmwareUpdates() {
    Core* core = Core::Instance();
    if (!core) return;
    std::lock_guard lock(m_subscriptionMutex);
    if (m_firmwareProgressHandle) return;
    m_firmwareProgressHandle = core->m_firmwareUpdateCallbacks.Register(
        [this](const LocalDevice* hub, const FirmwareUpdateResult& result) { OnFirmwareUpdateProgress(hub, &result); });
}

std::string DaemonHandleManager::SerialNumberOf(const DeviceHandle& device) {
    return device ? device->CopyDescriptor().GetSerialNumber() : std::string();
}

// Raises the use count for as long as this object holds the entry. UseHandle does this under
// m_mutex, which CheckExpiredHandles also holds, so an entry cannot expire between being found and
// being counted.
DaemonHandleManager::Use::Use(std::shared_ptr<OpenedDeviceInfo> entry) noexcept : m_entry(std::move(entry)) {
    if (m_entry) m_entry->m_uses.fetch_add(1);
}

// Ends the use held so far before taking over the other one. The count is not raised, since the
// other object's use simply moves here. Without the self check, End would drop the entry about to
// be kept.
DaemonHandleManager::Use& DaemonHandleManager::Use::operator=(Use&& other) noexcept {
    if (this == &other) return *this;
    End();
    m_entry = std::move(other.m_entry);
    return *this;
}

DaemonHandleManager::Use::~Use() { End(); }

void DaemonHandleManager::Use::End() noexcept {
    if (!m_entry) return;
    // The idle time starts now; stamped before the count drops, so that the expiry check,
    // which reads the count first, sees the stamp once it sees no use.
    m_entry->Used(std::chrono::steady_clock::now());
    m_entry->m_uses.fetch_sub(1);
    m_entry.reset();
}

// Returns an empty handle once the entry is closed, even though the Use still keeps the entry
// alive. The result is a reference into the entry, so it must not outlive this Use.
const DeviceHandle& DaemonHandleManager::Use::Hub() const noexcept {
    static const DeviceHandle none;
    return m_entry && !m_entry->m_closed.load() ? m_entry->m_device : none;
}

void DaemonHandleManager::DeviceOpened(int handle, const DeviceHandle& device) {
    const std::string serial = SerialNumberOf(device);
    std::shared_ptr<OpenedDeviceInfo> replaced;
    {
        std::lock_guard lock(m_mutex);
        std::shared_ptr<OpenedDeviceInfo>& entry = m_openedDevices[handle];
        // If the number is already in the table, its old entry is marked closed, so a Use still
        // holding it no longer gets the hub. The old entry itself is released after the lock.
        if (entry) entry->m_closed.store(true);
        replaced = std::exchange(entry, std::make_shared<OpenedDeviceInfo>(handle, device, std::chrono::steady_clock::now()));
        const int count = ++m_serialNumberUsage[serial];
        QDRM_LOG_DEBUG(kHandleManagerSection, "DaemonHandleManager::DeviceOpened(%s) (count = %d)",
                       PrintableText(serial).c_str(), count);
    }
    // Both calls take locks of their own, so they come after the block that holds m_mutex.
    SubscribeToFirmwareUpdates();
    StartCheckTimer();
}

void DaemonHandleManager::HandleClosed(int handle) {
    std::shared_ptr<OpenedDeviceInfo> released;
    std::shared_ptr<lib::TimerHandleBase> timer;
    {
        std::lock_guard lock(m_mutex);
        const auto found = m_openedDevices.find(handle);
        if (found == m_openedDevices.end()) return;
        const int count = --m_serialNumberUsage[SerialNumberOf(found->second->m_device)];
        released = std::move(found->second);
        released->m_closed.store(true);
        m_openedDevices.erase(found);
        QDRM_LOG_DEBUG(kHandleManagerSection, "DaemonHandleManager::HandleClosed closing handle %d (count = %d)", handle, count);
        // With the last handle gone there is nothing left to expire, so the timer goes too. The
        // next opening creates a new one.
        if (m_openedDevices.empty()) timer = std::move(m_checkTimer);
    }
    // The hub handle and the timer go outside the lock: a timer job may be waiting for it.
}

// Counts as activity: it restarts the idle time but does not mark the handle as in use. For longer
// work UseHandle is the one that prevents expiry.
DeviceHandle DaemonHandleManager::GetOpenedDeviceInfo(int handle) {
    std::lock_guard lock(m_mutex);
    const auto found = m_openedDevices.find(handle);
    if (found == m_openedDevices.end()) return {};
    found->second->Used(std::chrono::steady_clock::now());
    return found->second->m_device;
}

DaemonHandleManager::Use DaemonHandleManager::UseHandle(int handle) {
    std::lock_guard lock(m_mutex);
    const auto found = m_openedDevices.find(handle);
    return found == m_openedDevices.end() ? Use() : Use(found->second);
}

// The test runs while m_mutex is held, so it must be short and must not call back into this
// manager.
bool DaemonHandleManager::OpenedDeviceIs(int handle, const std::function<bool(const Device&)>& test) const {
    std::lock_guard lock(m_mutex);
    const auto found = m_openedDevices.find(handle);
    return found != m_openedDevices.end() && found->second->m_device && test(*found->second->m_device.get());
}

void DaemonHandleManager::GetOpenedDeviceInfo(std::vector<GetOpenedDeviceInfoEntry>& out) const {
    std::lock_guard lock(m_mutex);
    for (const auto& [handle, info] : m_openedDevices)
        out.push_back({info->m_handle, info->m_device, info->LastUsed()});
}

unsigned DaemonHandleManager::GetSerialNumberUsageCount(const std::string& serialNumber) const {
    std::lock_guard lock(m_mutex);
    const auto found = m_serialNumberUsage.find(serialNumber);
    return found == m_serialNumberUsage.end() || found->second < 0 ? 0u : static_cast<unsigned>(found->second);
}

// Returns the nanoseconds until the first handle expires, negative if overdue. With a limit of 60
// s and a handle last used 45 s ago, the result is 15 s. Hubs being flashed are left out, and 0 is
// returned if no others remain.
std::int64_t DaemonHandleManager::GetEarliestHandleTimeout() {
    std::lock_guard lock(m_mutex);
    bool any = false;
    const auto now = std::chrono::steady_clock::now();
    std::chrono::steady_clock::time_point oldest{};
    for (const auto& [handle, info] : m_openedDevices) {
        if (info->m_device && info->m_device->IsFlashingFirmware()) continue;
        // A handle in use is idle from the end of its use at the earliest: not before now.
        const auto used = info->m_uses.load() > 0 ? now : info->LastUsed();
        if (!any || used < oldest) oldest = used;
        any = true;
    }
    if (!any) return 0;
    const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(oldest + m_idleLimit - now).count();
    // 0 means "nothing to watch"; an entry due this very nanosecond is overdue.
    return left == 0 ? -1 : left;
}

void DaemonHandleManager::StartCheckTimer() {
    // Asked before the lock below, because the function locks m_mutex itself. An overdue, negative
    // result becomes a delay of 0.
    const std::int64_t due = GetEarliestHandleTimeout();
    if (due == 0) return;
    const std::chrono::nanoseconds delay(std::max<std::int64_t>(due, 0));
    std::shared_ptr<lib::TimerHandleBase> previous;
    {
        std::lock_guard lock(m_mutex);
        // A timer that is still waiting is moved to the new time. Otherwise it is replaced, and
        // the old handle is released only after the lock.
        if (m_checkTimer && lib::TimerManager::RescheduleIfWaiting(m_checkTimer, delay)) return;
        previous = std::move(m_checkTimer);
        m_checkTimer = lib::TimerManager::Add(
            delay, [this] { CheckExpiredHandles(); }, "DaemonHandleManager::CheckExpiredHandles");
    }
}

void DaemonHandleManager::StopCheckTimer() {
    std::shared_ptr<lib::TimerHandleBase> timer;
    std::lock_guard lock(m_mutex);
    timer = std::move(m_checkTimer);
}

void DaemonHandleManager::CheckExpiredHandles() {
    // The fired timer and the expired hub handles are dropped after the lock.
    std::shared_ptr<lib::TimerHandleBase> fired;
    std::vector<std::shared_ptr<OpenedDeviceInfo>> expired;
    bool remain = false;
    {
        std::lock_guard lock(m_mutex);
        // Taking the fired timer out makes StartCheckTimer below create a new one, unless another
        // thread has already done so.
        fired = std::move(m_checkTimer);
        // An entry last used exactly at the limit stays; only older ones expire. With a limit of
        // 60 s, one that is 61 s old goes.
        const auto limit = std::chrono::steady_clock::now() - m_idleLimit;
        for (auto it = m_openedDevices.begin(); it != m_openedDevices.end();) {
            OpenedDeviceInfo& info = *it->second;
            // The uses first: one that ended has stamped its end before its count dropped.
            if (info.m_uses.load() > 0 || info.LastUsed() >= limit ||
                (info.m_device && info.m_device->IsFlashingFirmware())) {
                remain = true;
                ++it;
                continue;
            }
            const int count = --m_serialNumberUsage[SerialNumberOf(info.m_device)];
            QDRM_LOG_DEBUG(kHandleManagerSection, "DaemonHandleManager::CheckExpiredHandles expired handle %d (count = %d)",
                           it->first, count);
            info.m_closed.store(true);
            expired.push_back(std::move(it->second));
            it = m_openedDevices.erase(it);
        }
    }
    expired.clear();
    // Arms the timer for the entries that stayed. It needs the lock to be free, so it comes after
    // the block.
    if (remain) StartCheckTimer();
}

void DaemonHandleManager::OnFirmwareUpdateProgress(const LocalDevice* hub, const FirmwareUpdateResult*) {
    // Once flashing has ended, the hub counts again in GetEarliestHandleTimeout, so the timer is
    // armed here. While flashing lasts, each report renews the last use of the handles on that
    // hub, and their idle time starts from the latest one.
    if (!hub || !hub->IsFlashingFirmware()) {
        StartCheckTimer();
        return;
    }
    std::lock_guard lock(m_mutex);
    const auto now = std::chrono::steady_clock::now();
    for (auto& [handle, info] : m_openedDevices)
        if (info->m_device.get() == static_cast<const Device*>(hub)) info->Used(now);
}

// Empties the table in one swap and marks the entries closed, so a Use that is still running gets
// no hub from then on. The serial numbers stay in the count map with 0.
void DaemonHandleManager::CloseAll() {
    std::map<int, std::shared_ptr<OpenedDeviceInfo>> closing;
    std::shared_ptr<lib::TimerHandleBase> timer;
    {
        std::lock_guard lock(m_mutex);
        closing.swap(m_openedDevices);
        for (auto& [handle, info] : closing) info->m_closed.store(true);
        for (auto& [serial, count] : m_serialNumberUsage) count = 0;
        timer = std::move(m_checkTimer);
    }
}

}  // namespace qdrm::api
