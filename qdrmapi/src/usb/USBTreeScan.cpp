// The cycle around a scan: requests debounced into one scan, scans kept from
// overlapping and watched by a time-out, and the debounced changed signal.
#include <cstdlib>

#include "LogSections.h"
#include "USBTreeJobGate.h"
#include "qdrmapi/usb/USBTree.h"
#include "qdrmlib/Log.h"
#include "qdrmlib/TimerManager.h"

namespace qdrm::api {

// Turns bursts of scan requests into few scans and bursts of tree changes into few signals. A
// request is recorded in m_triggerData and starts or postpones one timer, whose job calls
// StartDiscover; that loops over Discover until no request is pending. m_timerMutex guards the
// timer handles, and m_discoverRunning admits one loop at a time until the time-out clears it.
void USBTree::TriggerDiscover() {
    // Recorded before the timer is touched: a timer job that ran in between would otherwise find
    // no request and return without scanning.
    m_triggerData.Trigger();
    std::lock_guard lock(m_timerMutex);
    if (lib::TimerManager::RescheduleIfWaiting(m_discoverTimer, m_timing.m_discoverDelay)) {
        QDRM_LOG_DEBUG(kUSBTreeSection, "USBTree::TriggerDiscover - rescheduled");
        return;
    }
    QDRM_LOG_DEBUG(kUSBTreeSection, "USBTree::TriggerDiscover - new");
    m_discoverTimer = lib::TimerManager::Add(m_timing.m_discoverDelay, USBTreeJobGate::Wrap(m_gate, [this] {
                                                 {
                                                     // The handle is dropped first, so that a request
                                                     // arriving during the scan sets a new timer. The
                                                     // block ends the lock before StartDiscover, which
                                                     // takes the same mutex.
                                                     std::lock_guard released(m_timerMutex);
                                                     m_discoverTimer.reset();
                                                 }
                                                 // A running scan cycle may have served every
                                                 // request already (the rescans it asked for).
                                                 if (!m_triggerData) return;
                                                 boost::system::error_code ec;
                                                 StartDiscover(ec);
                                             }),
                                             "USBTree::Discover");
}

// Returns true on every path, also when it skips because a loop is running; ec then keeps the
// value the caller passed in.
bool USBTree::StartDiscover(boost::system::error_code& ec) {
    QDRM_LOG_DEBUG(kUSBTreeSection, "USBTree::StartDiscover START");
    bool idle = false;
    if (!m_discoverRunning.compare_exchange_strong(idle, true)) {
        // The running loop serves the pending requests.
        QDRM_LOG_DEBUG(kUSBTreeSection, "USBTree::StartDiscover SKIP - another is running and there are %spending triggers",
                       m_triggerData ? "" : "no ");
        return true;
    }
    // fetch_add returns the count before the addition, so 0, 1 and 2 go on and a fourth loop
    // aborts. More than one can exist because the time-out clears m_discoverRunning while a stuck
    // loop has not yet returned.
    if (m_discoverDepth.fetch_add(1) > 2) {
        QDRM_LOG_ERROR("FATAL: More than 3 concurrent USBTree discoveries already running");
        if (auto* logger = lib::logger::default_logger()) logger->Flush(true);
        std::abort();
    }
    bool failed = false;
    for (;;) {
        // Started anew for each pass, so the limit applies to a single scan and not to the whole
        // loop.
        StartUSBTreeScanTimeout();
        USBTreeTriggerData requests;
        // Taking the requests out first separates them from those that arrive while Discover reads
        // the devices; the latter may be too late for this scan and cause another pass.
        requests.Swap(m_triggerData);
        ec.clear();
        try {
            // Requests that Discover did not serve are merged back with any newer ones, so the
            // check below starts another pass for them.
            if (!Discover(requests, ec)) m_triggerData += requests;
        } catch (const std::exception& e) {
            // The registry could not be read (out of file descriptors): the tree stays as it
            // is, and the scan is tried again after the usual delay rather than at once.
            QDRM_LOG_WARN("USBTree::StartDiscover : exception : %s", e.what());
            m_triggerData += requests;
            failed = true;
        }
        {
            std::lock_guard lock(m_timerMutex);
            m_scanTimeoutTimer.reset();
        }
        if (failed || !m_triggerData) break;
        QDRM_LOG_DEBUG(kUSBTreeSection, "USBTree::StartDiscover MORE triggers since scan, running again");
    }
    m_discoverDepth.fetch_sub(1);
    // Cleared before the retry is set up, so that the retry's job does not find this loop still
    // holding the flag and skip.
    m_discoverRunning.store(false);
    if (failed) TriggerDiscover();
    QDRM_LOG_DEBUG(kUSBTreeSection, "USBTree::StartDiscover %s%s%s", ec ? "ERROR" : "OK", ec ? " : " : "",
                   ec ? ec.message().c_str() : "");
    return true;
}

void USBTree::StartUSBTreeScanTimeout() {
    std::lock_guard lock(m_timerMutex);
    if (lib::TimerManager::RescheduleIfWaiting(m_scanTimeoutTimer, m_timing.m_scanTimeout)) return;
    m_scanTimeoutTimer = lib::TimerManager::Add(
        m_timing.m_scanTimeout, USBTreeJobGate::Wrap(m_gate, [this] {
            {
                std::lock_guard released(m_timerMutex);
                m_scanTimeoutTimer.reset();
            }
            const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(m_timing.m_scanTimeout).count();
            QDRM_LOG_WARN("USBTreed::Discover still running after %llu seconds, clearing state",
                          static_cast<unsigned long long>(seconds));
            // This does not stop the stuck scan; it only lets a new loop start beside it. The
            // stuck one still counts in m_discoverDepth until it returns.
            m_discoverRunning.store(false);
            TriggerDiscover();
        }),
        "Reset USB discover");
}

// Changes that follow each other within the delay postpone the same timer and end in one signal.
// It carries no details, so subscribers have to query the tree.
void USBTree::TriggerNotifyUSBChanged() {
    std::lock_guard lock(m_timerMutex);
    if (lib::TimerManager::RescheduleIfWaiting(m_notifyChangedTimer, m_timing.m_changedDelay)) return;
    m_notifyChangedTimer = lib::TimerManager::Add(m_timing.m_changedDelay, USBTreeJobGate::Wrap(m_gate, [this] {
                                                      {
                                                          // Released before the subscribers run: one that
                                                          // causes another change can then take the mutex and
                                                          // start a new timer.
                                                          std::lock_guard released(m_timerMutex);
                                                          m_notifyChangedTimer.reset();
                                                      }
                                                      m_callbacks.changed.Notify();
                                                  }),
                                                  "USBTree::NotifyChanged");
}

}  // namespace qdrm::api
