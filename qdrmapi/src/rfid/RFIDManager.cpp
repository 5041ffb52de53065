/*
 * Keeps a serial reader open for each matching USB device, but only while somebody uses card
 * reading. USB tree callbacks maintain the map of known readers, and the user count, changed by
 * RFIDUser objects, decides whether the map of open readers is filled or emptied. Opening and
 * closing run under m_usersMutex, which is taken before the locks of the two maps.
 */
#include "qdrmapi/rfid/RFIDManager.h"

#include "LogSections.h"
#include "qdrmapi/rfid/RFIDReaderSerial_RFIDeas.h"
#include "qdrmapi/usb/USBNode.h"
#include "qdrmapi/usb/USBTree.h"
#include "qdrmlib/Log.h"
#include "qdrmlib/Utf8Text.h"

namespace qdrm::api {

RFIDManager::RFIDManager(RFIDManagerTiming timing) : m_timing(timing) {
    auto* tree = USBTree::Instance();
    if (!tree) return;
    // Listening starts before the list is walked, so a device arriving in between is not missed.
    // One seen twice only overwrites its own entry, and EnableLocked skips a location already
    // open.
    m_nodeAddedHandle = tree->m_callbacks.added.Register([this](std::shared_ptr<USBNode> node) { OnUSBDeviceAdded(node); });
    m_nodeRemovedHandle =
        tree->m_callbacks.removed.Register([this](std::shared_ptr<USBNode> node) { OnUSBDeviceRemoved(node); });
    // Readers the tree already announced before the manager listened.
    for (const auto& node : tree->GetAllUSBNodesList()) OnUSBDeviceAdded(node);
}

RFIDManager::~RFIDManager() {
    // The registrations go first, so that no USB event opens a reader again during the teardown.
    m_nodeAddedHandle.reset();
    m_nodeRemovedHandle.reset();
    {
        std::lock_guard users(m_usersMutex);
        DisableLocked();
    }
    {
        std::lock_guard lock(m_informationMutex);
        m_knownReaders.clear();
    }
    m_cardCallbacks.UnregisterAll();
}

ReaderInformation RFIDManager::GetReaderFromUSBNode(const USBNode& node) {
    if (node.m_vidPid.m_vendorID != kVendorID || node.m_vidPid.m_productID != kProductID) return {};
    std::string port = node.GetVirtualSerialPort();
    if (port.empty()) return {};
    return {true, std::move(port)};
}

void RFIDManager::OnUSBDeviceAdded(const std::shared_ptr<USBNode>& node) {
    if (!node) return;
    ReaderInformation reader = GetReaderFromUSBNode(*node);
    if (!reader.m_valid) return;
    QDRM_LOG_DEBUG(kRFIDSection, "Discovered RFID reader on %08x (%s)", node->m_locationID,
                   PrintableText(reader.m_serialPort).c_str());
    {
        std::lock_guard lock(m_informationMutex);
        m_knownReaders[node->m_locationID] = std::move(reader);
    }
    // Called after the map's lock is released, because it takes m_usersMutex first and then that
    // lock again. With no users it opens nothing.
    EnableRfidReader();
}

void RFIDManager::OnUSBDeviceRemoved(const std::shared_ptr<USBNode>& node) {
    if (!node) return;
    {
        // Forgotten here before the open reader is taken out; otherwise an enable in between could
        // open the departed device again.
        std::lock_guard lock(m_informationMutex);
        m_knownReaders.erase(node->m_locationID);
    }
    // Declared outside the lock, so that a last reference is dropped only after m_readersMutex is
    // free.
    std::shared_ptr<RFIDReader> reader;
    {
        std::lock_guard lock(m_readersMutex);
        const auto found = m_readers.find(node->m_locationID);
        if (found == m_readers.end()) return;
        QDRM_LOG_DEBUG(kRFIDSection, "Removed RFID reader on USBNode %08x", node->m_locationID);
        reader = std::move(found->second);
        m_readers.erase(found);
        reader->Shutdown();
    }
}

bool RFIDManager::EnableRfidReader() {
    std::lock_guard users(m_usersMutex);
    return EnableLocked();
}

bool RFIDManager::DisableRfidReader() {
    std::lock_guard users(m_usersMutex);
    return DisableLocked();
}

// A change of zero applies the present count again.
void RFIDManager::AutoEnableRfidReader() { ChangeUsers(0); }

void RFIDManager::ChangeUsers(std::int32_t change) {
    std::lock_guard users(m_usersMutex);
    // fetch_add returns the old count, so the change is added once more to get the new one: 1 with
    // -1 gives 0 and closes, 0 with 1 gives 1 and opens.
    if (m_users.fetch_add(change) + change <= 0)
        DisableLocked();
    else
        EnableLocked();
}

// The caller holds m_usersMutex. True means that at least one reader was created, not merely that
// readers are open.
bool RFIDManager::EnableLocked() {
    if (m_users.load() <= 0) return false;
    bool created = false;
    std::scoped_lock lock(m_informationMutex, m_readersMutex);
    for (const auto& [location, information] : m_knownReaders) {
        if (!information.m_valid || m_readers.count(location) != 0) continue;
        m_readers[location] = RFIDReaderSerial_RFIDeas::Create(
            information.m_serialPort.c_str(), m_timing.m_transport, m_timing.m_presenceQueryDelay);
        created = true;
    }
    return created;
}

// The caller holds m_usersMutex. The readers are shut down under the map's lock but released after
// it, when `closing` goes; the result tells whether there were any.
bool RFIDManager::DisableLocked() {
    ReaderMap closing;
    {
        std::lock_guard lock(m_readersMutex);
        for (const auto& [location, reader] : m_readers) reader->Shutdown();
        closing.swap(m_readers);
    }
    return !closing.empty();
}

// The copy shares ownership: a reader in it stays a valid object after removal, though its link is
// shut down.
RFIDManager::ReaderMap RFIDManager::GetReaders() const {
    std::lock_guard lock(m_readersMutex);
    return m_readers;
}

RFIDUser::RFIDUser() {
    // Under the class lock, so that the manager cannot go while the count changes.
    std::lock_guard lock(RFIDManager::m_singletonMutex);
    if (auto* manager = RFIDManager::Instance()) {
        manager->ChangeUsers(1);
        m_counted = true;
    }
}

RFIDUser::~RFIDUser() {
    // A user made while there was no manager never raised the count, so it must not lower that of
    // a later one.
    if (!m_counted) return;
    std::lock_guard lock(RFIDManager::m_singletonMutex);
    if (auto* manager = RFIDManager::Instance()) manager->ChangeUsers(-1);
}

}  // namespace qdrm::api
