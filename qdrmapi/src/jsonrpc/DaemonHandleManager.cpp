#include "qdrmapi/jsonrpc/DaemonHandleManager.h"

#include "LogSections.h"
#include "qdrmapi/core/Core.h"
#include "qdrmapi/device/LocalDevice.h"
#include "qdrmlib/Log.h"
#include "qdrmlib/TimerManager.h"
#include "qdrmlib/Utf8Text.h"

namespace qdrm::api {

DaemonHandleManager::DaemonHandleManager(std::chrono::nanoseconds idleLimit) : m_idleLimit(idleLimit) {}

DaemonHandleManager::~DaemonHandleManager() {
    {
        // Once the handle is gone no callback runs into this object.
        std::shared_ptr<lib::CallbackHandleImplBase> subscription;
        std::lock_guard lock(m_subscriptionMutex);
        subscription.swap(m_firmwareProgressHandle);
    }
    CloseAll();
}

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

void DaemonHandleManager::DeviceOpened(int handle, const DeviceHandle& device) {
    const std::string serial = SerialNumberOf(device);
    {
        std::lock_guard lock(m_mutex);
        m_openedDevices.erase(handle);
        m_openedDevices.try_emplace(handle, handle, device, std::chrono::steady_clock::now());
        const int count = ++m_serialNumberUsage[serial];
        QDRM_LOG_DEBUG(kHandleManagerSection, "DaemonHandleManager::DeviceOpened(%s) (count = %d)",
                       PrintableText(serial).c_str(), count);
    }
    SubscribeToFirmwareUpdates();
    StartCheckTimer();
}

void DaemonHandleManager::HandleClosed(int handle) {
    DeviceHandle released;
    std::shared_ptr<lib::TimerHandleBase> timer;
    {
        std::lock_guard lock(m_mutex);
        const auto found = m_openedDevices.find(handle);
        if (found == m_openedDevices.end()) return;
        const int count = --m_serialNumberUsage[SerialNumberOf(found->second.m_device)];
        released = std::move(found->second.m_device);
        m_openedDevices.erase(found);
        QDRM_LOG_DEBUG(kHandleManagerSection, "DaemonHandleManager::HandleClosed closing handle %d (count = %d)", handle, count);
        if (m_openedDevices.empty()) timer = std::move(m_checkTimer);
    }
    // The hub handle and the timer go outside the lock: a timer job may be waiting for it.
}

DeviceHandle DaemonHandleManager::GetOpenedDeviceInfo(int handle) {
    // Every request on a handle looks it up: lookups do not wait for each other.
    std::shared_lock lock(m_mutex);
    const auto found = m_openedDevices.find(handle);
    if (found == m_openedDevices.end()) return {};
    found->second.Used(std::chrono::steady_clock::now());
    return found->second.m_device;
}

bool DaemonHandleManager::OpenedDeviceIs(int handle, const std::function<bool(const Device&)>& test) const {
    std::shared_lock lock(m_mutex);
    const auto found = m_openedDevices.find(handle);
    return found != m_openedDevices.end() && found->second.m_device && test(*found->second.m_device.get());
}

void DaemonHandleManager::GetOpenedDeviceInfo(std::vector<GetOpenedDeviceInfoEntry>& out) const {
    std::shared_lock lock(m_mutex);
    for (const auto& [handle, info] : m_openedDevices)
        out.push_back({info.m_handle, info.m_device, info.LastUsed()});
}

unsigned DaemonHandleManager::GetSerialNumberUsageCount(const std::string& serialNumber) const {
    std::shared_lock lock(m_mutex);
    const auto found = m_serialNumberUsage.find(serialNumber);
    return found == m_serialNumberUsage.end() || found->second < 0 ? 0u : static_cast<unsigned>(found->second);
}

std::int64_t DaemonHandleManager::GetEarliestHandleTimeout() {
    std::lock_guard lock(m_mutex);
    bool any = false;
    std::chrono::steady_clock::time_point oldest{};
    for (const auto& [handle, info] : m_openedDevices) {
        if (info.m_device && info.m_device->IsFlashingFirmware()) continue;
        if (!any || info.LastUsed() < oldest) oldest = info.LastUsed();
        any = true;
    }
    if (!any) return 0;
    const auto left =
        std::chrono::duration_cast<std::chrono::nanoseconds>(oldest + m_idleLimit - std::chrono::steady_clock::now())
            .count();
    // 0 means "nothing to watch"; an entry due this very nanosecond is overdue.
    return left == 0 ? -1 : left;
}

void DaemonHandleManager::StartCheckTimer() {
    const std::int64_t due = GetEarliestHandleTimeout();
    if (due == 0) return;
    const std::chrono::nanoseconds delay(std::max<std::int64_t>(due, 0));
    std::shared_ptr<lib::TimerHandleBase> previous;
    {
        std::lock_guard lock(m_mutex);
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
    std::vector<DeviceHandle> expired;
    bool remain = false;
    {
        std::lock_guard lock(m_mutex);
        fired = std::move(m_checkTimer);
        const auto limit = std::chrono::steady_clock::now() - m_idleLimit;
        for (auto it = m_openedDevices.begin(); it != m_openedDevices.end();) {
            OpenedDeviceInfo& info = it->second;
            if (info.LastUsed() >= limit || (info.m_device && info.m_device->IsFlashingFirmware())) {
                remain = true;
                ++it;
                continue;
            }
            const int count = --m_serialNumberUsage[SerialNumberOf(info.m_device)];
            QDRM_LOG_DEBUG(kHandleManagerSection, "DaemonHandleManager::CheckExpiredHandles expired handle %d (count = %d)",
                           it->first, count);
            expired.push_back(std::move(info.m_device));
            it = m_openedDevices.erase(it);
        }
    }
    expired.clear();
    if (remain) StartCheckTimer();
}

void DaemonHandleManager::OnFirmwareUpdateProgress(const LocalDevice* hub, const FirmwareUpdateResult*) {
    if (!hub || !hub->IsFlashingFirmware()) {
        StartCheckTimer();
        return;
    }
    std::lock_guard lock(m_mutex);
    const auto now = std::chrono::steady_clock::now();
    for (auto& [handle, info] : m_openedDevices)
        if (info.m_device.get() == static_cast<const Device*>(hub)) info.Used(now);
}

void DaemonHandleManager::CloseAll() {
    std::map<int, OpenedDeviceInfo> closing;
    std::shared_ptr<lib::TimerHandleBase> timer;
    {
        std::lock_guard lock(m_mutex);
        closing.swap(m_openedDevices);
        for (auto& [serial, count] : m_serialNumberUsage) count = 0;
        timer = std::move(m_checkTimer);
    }
}

}  // namespace qdrm::api
