// The USB devices the hot-plug notifications announced, counted by location, and the
// check of each scan against them.
#include <utility>

#include "LogSections.h"
#include "qdrmapi/usb/USBNode.h"
#include "qdrmapi/usb/USBTree.h"
#include "qdrmapi/usb/USBTreeDiscoveryData.h"
#include "qdrmlib/Log.h"

namespace qdrm::api {

// Counts instead of setting a flag, so that repeated announcements of one location stay visible. A
// location seen for the first time starts at 0 and becomes 1; a second ADD without a REMOVE logs a
// warning and makes it 2.
void USBTree::AddExpectedNode(LocationID location) {
    m_notificationCount.fetch_add(1);
    std::lock_guard lock(m_expectedNodesMutex);
    std::int32_t& count = m_expectedNodes[location];
    if (count > 0) QDRM_LOG_WARN("IOReg USB device ADD %08x when device already present (%d)", location, count);
    ++count;
}

// The entry is not erased: one ADD and one REMOVE leave a count of 0, which ValidateExpectedNodes
// treats the same as no entry.
void USBTree::RemoveExpectedNode(LocationID location) {
    m_notificationCount.fetch_add(1);
    std::lock_guard lock(m_expectedNodesMutex);
    const auto found = m_expectedNodes.find(location);
    if (found != m_expectedNodes.end() && found->second < 1)
        QDRM_LOG_WARN("IOReg USB device REMOVE %08x when device already removed (%d)", location, found->second);
    --m_expectedNodes[location];
}

// Clearing the pending flag here is what ends a requested restart, so a restart handler has to
// call this. The running notification count is left alone, since ShouldRescan compares against it.
void USBTree::ResetExpectedNodes() {
    std::lock_guard lock(m_expectedNodesMutex);
    m_expectedNodes.clear();
    m_restartNotificationsPending.store(false);
}

void USBTree::SetRestartNotificationHandler(std::function<void()> handler) {
    std::lock_guard lock(m_restartHandlerMutex);
    m_restartNotificationHandler = std::move(handler);
}

// Being a set, `out` holds a location once even if several nodes report it. A node without a valid
// location is left out, but its children are still collected.
void USBTree::GetAddedNodes(std::set<LocationID>& out, const NodeList& nodes) const {
    for (const NodePtr& node : nodes) {
        if (node->m_locationID != InvalidLocationID) out.insert(node->m_locationID);
        GetAddedNodes(out, node->m_children);
    }
}

// True accepts the scan, false asks for another one. The comparison uses the expected nodes stored
// in `data`, not the live counts, and must hold in both directions.
bool USBTree::ValidateExpectedNodes(USBTreeDiscoveryData& data) {
    // The handler resets the counts itself (it takes the counts' lock, which is free here).
    const auto restartNotifications = [this] {
        std::function<void()> handler;
        {
            std::lock_guard lock(m_restartHandlerMutex);
            handler = m_restartNotificationHandler;
        }
        // The handler is called through a copy after its lock is released, so it can call back
        // into the tree without holding up SetRestartNotificationHandler.
        if (handler)
            handler();
        else
            ResetExpectedNodes();
        // What the handler reported again is no news.
        m_notificationCountAtRestart = m_notificationCount.load();
    };
    // A requested restart accepts this scan without comparing it, as the counts are about to be
    // rebuilt.
    if (m_restartNotificationsPending.load()) {
        restartNotifications();
        return true;
    }
    if (m_rescanCount > 0) QDRM_LOG_INFO("USB tree rescan iteration %d", m_rescanCount);
    // Ends a series of disagreeing scans. With a limit of 3, counts 0 to 2 are still compared,
    // while at 3 the scan is accepted as it is and the notifications start over.
    if (m_rescanCount >= m_timing.m_maxRescans) {
        QDRM_LOG_INFO("Exceeded maximum USB tree rescan iterations - resetting state");
        m_rescanCount = 0;
        restartNotifications();
        return true;
    }

    std::set<LocationID> found;
    GetAddedNodes(found, data.m_rootNodes);
    for (const LocationID location : found) QDRM_LOG_DEBUG(kUSBTreeSection, "VALIDATE Added node %08x", location);
    for (const auto& [location, count] : data.m_expectedNodes) {
        if (count >= 2)
            QDRM_LOG_DEBUG(kUSBTreeSection, "VALIDATE Expected node %08x (%d)", location, count);
        else if (count != 0)
            QDRM_LOG_DEBUG(kUSBTreeSection, "VALIDATE Expected node %08x", location);
    }
    for (const auto& [location, count] : data.m_expectedNodes) {
        if (count != 0 && !found.contains(location)) {
            QDRM_LOG_INFO("Do not find expected node %08x in USBTree - re-scanning", location);
            return false;
        }
    }
    // The reverse check. With A counted 1 and B counted 0, a scan that finds both passes the first
    // loop but fails here on B.
    for (const LocationID location : found) {
        const auto expected = data.m_expectedNodes.find(location);
        if (expected == data.m_expectedNodes.end() || expected->second == 0) {
            QDRM_LOG_INFO("Did not expect node %08x in USBTree - re-scanning", location);
            return false;
        }
    }
    // In agreement: a later disagreement rescans again.
    m_notificationCountAtRestart.reset();
    m_waitingForNotification = false;
    return true;
}

// Stops endless rescanning after a restart. If the count stood at 14 when the restart ended, this
// returns false until a further ADD or REMOVE makes it 15.
bool USBTree::ShouldRescan() {
    if (m_notificationCountAtRestart && *m_notificationCountAtRestart == m_notificationCount.load()) {
        // The restart did not help and nothing has happened since: the next notification
        // brings the next scan.
        if (!std::exchange(m_waitingForNotification, true))
            QDRM_LOG_INFO("USB tree still differs from the notifications after restarting them - waiting for the "
                          "next USB change");
        return false;
    }
    m_waitingForNotification = false;
    return true;
}

}  // namespace qdrm::api
