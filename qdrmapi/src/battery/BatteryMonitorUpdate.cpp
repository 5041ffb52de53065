// The battery monitor's passes: when one runs, and what it does.
#include <algorithm>
#include <string>
#include <vector>

#include "LogSections.h"
#include "qdrmapi/battery/BatteryMonitor.h"
#include "qdrmapi/usb/IUSBTreeLookup.h"
#include "qdrmlib/Log.h"
#include "qdrmlib/PrettyFormat.h"
#include "qdrmlib/TaskList.h"
#include "qdrmlib/TimerManager.h"

namespace qdrm::api {

namespace {

constexpr const char* kAdbNotRunning = "ADB is not running - Please start it with 'adb start-server'";
constexpr const char* kNoAppleService = "The Apple Mobile Device Service is not running";

}  // namespace

// The handle is swapped into a local declared before the lock, so it is released only after
// m_timerMutex is free again and its cleanup never runs under that mutex.
void BatteryMonitor::StopUpdateTimer() {
    std::shared_ptr<lib::TimerHandleBase> timer;
    std::lock_guard lock(m_timerMutex);
    timer.swap(m_updateTimer);
}

void BatteryMonitor::TriggerUpdate(std::chrono::milliseconds delay) { TriggerUpdate(delay, false); }

// Keeps at most one timer handle. With keepEarlier a timer already due sooner stays; without it
// the waiting timer is moved to the new delay. A disabled monitor drops its timer, while an empty
// record map leaves things as they are.
void BatteryMonitor::TriggerUpdate(std::chrono::milliseconds delay, bool keepEarlier) {
    auto* timers = lib::TimerManager::Instance();
    if (!m_enabled.load() || !timers) return StopUpdateTimer();
    {
        std::lock_guard lock(m_mutex);
        if (m_batteryData.empty()) return;
    }
    // Devices are told apart by the USB tree: nothing runs before its first scan.
    const auto tree = IUSBTreeLookup::Current();
    if (!tree || !tree->HasTree()) {
        // Only notes that a pass was wanted and sets no timer; RunUpdate clears the flag once it
        // starts.
        m_updatePending.store(true);
        return;
    }
    std::lock_guard lock(m_timerMutex);
    // With a timer due in 2 s and a delay of 5 s, the timer stays; one due in 8 s is brought
    // forward. The timer manager's mutex is taken inside m_timerMutex, the same order as in
    // GetConsoleBatteryWhenToUpdate.
    if (m_updateTimer && keepEarlier) {
        std::lock_guard due(timers->m_mutex);
        if (m_updateTimer->m_dueTime <= std::chrono::steady_clock::now() + delay) return;
    }
    if (m_updateTimer && lib::TimerManager::RescheduleIfWaiting(m_updateTimer, delay)) return;
    m_updateTimer = lib::TimerManager::Add(
        delay,
        [life = m_life] {
            // The mutex is held for the whole pass, so code that clears the owner under it waits
            // until the pass is over. A timer firing later finds no owner and does nothing.
            std::lock_guard owner(life->mutex);
            if (life->owner) life->owner->RunUpdate();
        },
        "Battery:Update");
}

// Returns the zero time when no record has been read, which ScheduleNextPass tests for. Unread,
// 10:05 and 10:02 give 10:02.
BatteryData::SteadyTime BatteryMonitor::GetOldestRequest() const {
    std::lock_guard lock(m_mutex);
    BatteryData::SteadyTime oldest{};
    for (const auto& [key, record] : m_batteryData) {
        // A record never read has no time yet; it does not hide the others'.
        const BatteryData::SteadyTime time = record->GetLastAttemptTime();
        if (time != BatteryData::SteadyTime{})
            oldest = oldest == BatteryData::SteadyTime{} ? time : std::min(oldest, time);
    }
    return oldest;
}

std::chrono::nanoseconds BatteryMonitor::GetConsoleBatteryWhenToUpdate() const {
    auto* timers = lib::TimerManager::Instance();
    std::lock_guard lock(m_timerMutex);
    if (!m_updateTimer || !timers) return {};
    std::lock_guard due(timers->m_mutex);
    // A timer that was due 3 s ago gives zero rather than a negative wait.
    return std::max(std::chrono::nanoseconds{}, m_updateTimer->m_dueTime - std::chrono::steady_clock::now());
}

void BatteryMonitor::RunUpdate() {
    // The fired timer's handle goes first, so a request made during the pass sets a timer of its
    // own, which ScheduleNextPass then respects.
    StopUpdateTimer();
    if (!m_enabled.load()) return;
    m_updatePending.store(false);
    if (IsStopping()) return;
    // No return lies between here and the matching decrement at the end.
    ++m_updatesRunning;
    const lib::CallbackActiveScope active(m_callbackActive);
    QDRM_LOG_DEBUG(kBatterySection, "Updating battery data - START");

    std::vector<std::string> keys;
    {
        std::unique_lock lock(m_mutex);
        const auto now = std::chrono::steady_clock::now();
        std::erase_if(m_removedBatteryData,
                      [&](const auto& entry) { return now - entry.second->m_removedTime > m_timing.m_removedKeep; });
        const auto any = [this](USBDeviceType type) {
            return std::any_of(m_batteryData.begin(), m_batteryData.end(),
                               [type](const auto& entry) { return entry.second->GetType() == type; });
        };
        const bool android = any(USBDeviceType::Android);
        const bool apple = any(USBDeviceType::Apple);
        // The checks run unlocked so that users of the records need not wait for them. The map may
        // change meanwhile, so the loop below walks it afresh.
        lock.unlock();
        if (android) CheckADB();
        if (apple) CheckLibUsbMuxD();
        lock.lock();
        for (const auto& [key, record] : m_batteryData) {
            const bool isAndroid = record->GetType() == USBDeviceType::Android;
            // A type other than Android is judged by usbmuxd. Records whose service is missing are
            // marked unavailable and get no job.
            if (isAndroid ? m_adbAvailable.load() : m_usbmuxdAvailable.load())
                keys.push_back(key);
            else
                record->SetUnavailable(isAndroid ? kAdbNotRunning : kNoAppleService);
        }
    }

    const auto batch = std::make_shared<lib::TaskList>();
    for (const std::string& key : keys) {
        if (m_shuttingDown.load()) break;
        std::shared_ptr<BatteryData> record;
        {
            std::lock_guard lock(m_mutex);
            // The mutex was free since the keys were collected, so a device may have gone; looking
            // it up again skips it.
            const auto found = m_batteryData.find(key);
            if (found == m_batteryData.end()) continue;
            record = found->second;
        }
        // The job may outlive a pass that gave up at shutdown: it holds what it needs.
        batch->Add([record, key, changed = m_publishedDataChanged] { UpdateDevice(*record, key, *changed); },
                   "BatteryUpdate: %s", key.c_str());
    }
    if (!m_shuttingDown.load() && !IsStopping() && batch->size() > 0) {
        QDRM_LOG_DEBUG(kBatterySection, "Updating battery data x%zu - START", batch->size());
        // The floor of 1 matters before the cast: -1 would turn into a huge unsigned count, and 0
        // would allow no job at all.
        batch->RunSequentially(static_cast<std::size_t>(std::max(1, m_concurrency.load())));
        QDRM_LOG_DEBUG(kBatterySection, "Updating battery data x%zu - END", batch->size());
    }
    if (!m_shuttingDown.load()) ScheduleNextPass();
    QDRM_LOG_DEBUG(kBatterySection, "Updating battery data - DONE");
    --m_updatesRunning;
}

void BatteryMonitor::UpdateDevice(BatteryData& record, const std::string& key, const ChangeCallbacks& changed) {
    // The hash is taken on both sides of the query, so listeners hear of a device only when the
    // hashed data differs.
    const std::uint64_t before = record.GetCloudStorageHash();
    record.Query();
    if (record.GetCloudStorageHash() != before) changed.Notify(key);
}

void BatteryMonitor::ScheduleNextPass() {
    const auto period = std::chrono::seconds(m_updateFrequency.load());
    bool empty = false;
    bool unread = false;
    {
        std::lock_guard lock(m_mutex);
        empty = m_batteryData.empty();
        unread = std::any_of(m_batteryData.begin(), m_batteryData.end(), [](const auto& entry) {
            return entry.second->GetLastAttemptTime() == BatteryData::SteadyTime{};
        });
    }
    // GetOldestRequest locks m_mutex itself, so it is called after the block above has released
    // it.
    const BatteryData::SteadyTime oldest = GetOldestRequest();
    // A pass asked for meanwhile (a device that arrived) keeps its earlier time.
    if (oldest != BatteryData::SteadyTime{}) {
        auto delay =
            std::chrono::duration_cast<std::chrono::milliseconds>(oldest + period - std::chrono::steady_clock::now());
        // With a 60 s period and the oldest attempt 45 s ago the delay is 15 s; at 70 s it would
        // be -10 s, so the short new-device delay is used. One unread record also shortens it.
        if (delay.count() <= 0 || unread) delay = m_timing.m_newDevice;
        TriggerUpdate(delay, true);
        std::string text;
        QDRM_LOG_DEBUG(kBatterySection, "BatteryMonitor: Next update in %s", chrono::PrettyDuration(text, delay));
    } else if (!empty) {
        TriggerUpdate(unread ? m_timing.m_newDevice : std::chrono::milliseconds(period), true);
    } else {
        QDRM_LOG_DEBUG(kBatterySection, "BatteryMonitor: Nothing to do. Not setting timer");
    }
}

}  // namespace qdrm::api
