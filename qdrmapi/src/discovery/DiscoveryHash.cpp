// Whether the hubs found at start-up are all open, and whether the set of hubs changed:
// a hash over every auto-discovered hub, taken once per burst of changes.
#include <string>
#include <vector>

#include "ClientComposite.h"
#include "LogSections.h"
#include "qdrmapi/discovery/CoreDiscovery.h"
#include "qdrmapi/usb/ICloudDeviceUpdates.h"
#include "qdrmapi/usb/USBTree.h"
#include "qdrmlib/HashCombine.h"
#include "qdrmlib/Log.h"
#include "qdrmlib/TimerManager.h"
#include "qdrmlib/Utf8Text.h"

namespace qdrm::api {

bool CoreDiscovery::IsInitialDiscoveryComplete() const {
    const auto* tree = USBTree::Instance();
    return tree && tree->IsTreeProcessed() && m_activeInitialDiscoveries.load() <= 0;
}

std::uint64_t CoreDiscovery::HubHash(const Device& hub) {
    std::uint64_t seed = 0;
    // A hub not read yet has no version to give, and one that nobody holds open is not
    // being read: waiting for it would hold every subscriber's notification for seconds
    // per idle hub. The end of its reading asks for a new hash anyway.
    const bool parsed = hub.IsEverythingParsed();
    lib::hash_combine(seed, HashValue(hub.CopyDescriptor()), hub.WasRemovedFromUSBTree(), parsed,
                      hub.GetConnectionErrorCode().value(),
                      parsed ? hub.GetFirmwareVersion(FirmwareType::MainBoard) : std::string());
    return seed;
}

void CoreDiscovery::UpdateAutoDiscoveredDevicesHash() {
    if (IsStopping()) return;
    std::lock_guard lock(m_updateHashTimerMutex);
    // A pending update is pushed back: a burst of changes costs one recomputation.
    if (lib::TimerManager::RescheduleIfWaiting(m_updateHashTimer, m_timing.m_hashDelay)) return;
    m_updateHashTimer = lib::TimerManager::Add(m_timing.m_hashDelay, m_jobs.Wrap([this] { DoUpdateAutoDiscoveredDevicesHash(); }),
                                               "DoUpdateAutoDiscoveredDevicesHash");
}

void CoreDiscovery::DoUpdateAutoDiscoveredDevicesHash() {
    {
        std::lock_guard lock(m_updateHashTimerMutex);
        m_updateHashTimer.reset();
    }
    // The hubs are queried without the registry lock; they stay until Shutdown, which
    // waits for this job.
    const std::vector<Device*> hubs = GetAllDevices(true);
    QDRM_LOG_DEBUG(kDiscoverySection, "CoreDiscovery looks at the list of %zu hubs", hubs.size());
    // The list is logged as it changes, not at each look: each reopening of a hub, as every
    // collection of the recorder makes, looks again at the same list.
    std::vector<std::string> listed{"Auto discovered devices:"};
    std::uint64_t seed = 0;
    bool unresponsive = false;
    // As the log shows them: the hub's own texts, escaped.
    const auto describe = [](const Device& hub, std::string& model, std::string& serial) {
        const auto identity = hub.GetData_id();
        model = PrintableText(identity->m_model);
        serial = PrintableText(identity->m_serialNumber);
    };
    for (const Device* hub : hubs) {
        const common::ConnectionDescriptor descriptor = hub->CopyDescriptor();
        if (discovery::IsClientComposite(descriptor)) continue;
        if (hub->GetConnectionErrorCode() || hub->WasRemovedFromUSBTree()) {
            unresponsive = true;
            continue;
        }
        if (hub->GetPortCount() != 0) {
            std::string model, serial;
            describe(*hub, model, serial);
            listed.push_back("> " + model + " (" + serial + ") on " + descriptor.GetAddress() +
                             (hub->IsEverythingParsed() ? "" : " (not ready)"));
        }
        lib::hash_combine(seed, HubHash(*hub));
    }
    if (unresponsive) {
        listed.emplace_back("Auto discovered unresponsive devices:");
        for (const Device* hub : hubs) {
            const common::ConnectionDescriptor descriptor = hub->CopyDescriptor();
            if (discovery::IsClientComposite(descriptor)) continue;
            const boost::system::error_code error = hub->GetConnectionErrorCode();
            const bool removed = hub->WasRemovedFromUSBTree();
            if (!removed && !error) continue;
            if (hub->GetPortCount() != 0) {
                std::string model, serial;
                describe(*hub, model, serial);
                listed.push_back("> " + model + " (" + serial + ") on " + descriptor.GetAddress() + " (" +
                                 (removed ? std::string("MISSING") : "UNRESPONSIVE : " + error.message()) + ")");
            }
            lib::hash_combine(seed, std::uint64_t{1337}, HubHash(*hub));
        }
    }
    {
        std::lock_guard lock(m_loggedHubListMutex);
        if (m_loggedHubList != listed) {
            for (const std::string& line : listed) QDRM_LOG_INFO("%s", line.c_str());
            m_loggedHubList = std::move(listed);
        }
    }
    const std::uint64_t previous = m_autoDiscoveredDevicesHash.exchange(seed);
    if (previous == seed) {
        // A hub read again to its end (after its idle close, say) lists as before, while
        // its cloud record, left alone during the read, may be due: the cloud looks.
        if (const auto cloud = ICloudDeviceUpdates::Current()) cloud->CheckHubsForUpdateAfterActivation();
        return;
    }
    QDRM_LOG_DEBUG(kDiscoverySection, "CoreDiscovery NOTIFY because hash changed from %zx to %zx", static_cast<std::size_t>(previous),
                   static_cast<std::size_t>(seed));
    m_discoverChanges.fetch_add(1);
    m_onDiscoverChanged.Notify();
}

}  // namespace qdrm::api
