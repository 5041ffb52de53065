// A local hub's life: opening, polling and its pauses, activation and deactivation,
// leaving and re-entering the USB tree, readiness and shutdown.
#include <chrono>
#include <string>
#include <utility>

#include "LogSections.h"
#include "qdrmapi/device/BlockAutoUpdates.h"
#include "qdrmapi/device/ICoreStatus.h"
#include "qdrmapi/device/LocalDevice.h"
#include "qdrmapi/parsers/Parser_bd.h"
#include "qdrmapi/usb/ICloudDeviceUpdates.h"
#include "qdrmapi/usb/IUSBTreeLookup.h"
#include "qdrmapi/usb/USBNode.h"
#include "qdrmlib/Log.h"
#include "qdrmlib/TaskManager.h"
#include "qdrmlib/Utf8Text.h"

namespace qdrm::api {

namespace {
constexpr std::chrono::seconds kDataReadyWait{5};
constexpr std::chrono::seconds kWorkerStopWait{5};
}  // namespace

void LocalDevice::Init() {
    RegisterParsers();
    MakeConnection();
}

void LocalDevice::HoldBlock(std::unique_ptr<BlockAutoUpdates>& slot, const char* reason) {
    // The new pause opens before the old one closes, so polling does not resume between.
    auto block = std::make_unique<BlockAutoUpdates>(*this, reason);
    {
        std::lock_guard lock(m_blocksMutex);
        slot.swap(block);
    }
}

void LocalDevice::ReleaseBlock(std::unique_ptr<BlockAutoUpdates>& slot) {
    std::unique_ptr<BlockAutoUpdates> block;
    {
        std::lock_guard lock(m_blocksMutex);
        block.swap(slot);
    }
}

void LocalDevice::StartAutoUpdate() {
    if (m_locked.load() || !IsConnected()) {
        StopAutoUpdate();
        return;
    }
    // The link's worker runs the tick: no timer, pool job or wake-up per hub and second.
    // Client work waiting for the polls' turn has the round at once.
    m_nextPoll.store(m_pollTurnsWanted.load() != 0 ? 0 : NextPollAfter(parser::IDataProvider::Now()));
    m_polling.store(true);
    if (const auto transport = GetTransport()) transport->RequestTick();
}

std::int64_t LocalDevice::NextPollAfter(std::int64_t now) {
    // On the whole seconds of the steady clock: every hub ticks at the same moment, so
    // the wake-ups of all their links come together, which costs far less than as many
    // wake-ups spread over the second.
    const std::int64_t period = std::chrono::nanoseconds(kPollPeriod).count();
    return (now / period + 1) * period;
}

void LocalDevice::StopAutoUpdate() {
    if (const auto transport = GetTransport()) {
        std::lock_guard lock(m_commandMutex);
        // A command the link had not written yet went nowhere: it waits at the front of
        // the queue again, instead of being awaited for 2 s and lost.
        TakeBackUnwrittenLocked(*transport);
    }
    m_polling.store(false);
}

void LocalDevice::DoAutoUpdate() {
    // While a hub is read (again) only what is missing is asked, in the order of its parsers.
    if (m_everythingParsed.load() && !m_rereadPending.load())
        MakeHubRequests(true);
    else
        ProcessNeeds();
}

void LocalDevice::ProcessNeeds() {
    QDRM_LOG_DEBUG(kHubSection, "[%s] ProcessNeeds() START", GetLogName());
    if (m_blockAutoUpdates.load() == 0 && !m_locked.load() && !IsCommandOutstanding() &&
        m_promptMode.load() == FirmwareType::None)
        MakeHubRequests(false);
    QDRM_LOG_DEBUG(kHubSection, "[%s] ProcessNeeds() END", GetLogName());
}

bool LocalDevice::MakeHubRequests(bool repeat) {
    if (m_locked.load() || m_promptMode.load() != FirmwareType::None) return false;
    const auto transport = GetTransport();
    if (!transport || !transport->IsReady()) return false;
    bool requested = false;
    std::unique_lock lock(m_dataHandlersMutex);
    for (std::size_t index = 0; index < m_dataHandlers.size(); ++index) {
        if (!transport->IsReady()) break;
        const std::shared_ptr<parser::IDataProvider> provider = m_dataHandlers[index];
        if (!provider->CanMakeRequest()) continue;
        // MakeRequest enters SendCommand and its lock; the two are never held together.
        lock.unlock();
        if (provider->MakeRequest(repeat, false)) {
            provider->m_lastRequestTime.store(parser::IDataProvider::Now());
            requested = true;
        }
        lock.lock();
        if (m_dataHandlers.empty()) break;
    }
    return requested;
}

void LocalDevice::StopThread() {
    AssertMayWait("Stopping the serial link");
    std::lock_guard lock(m_stopThreadMutex);
    QDRM_LOG_DEBUG(kHubSection, "%s LocalDevice::StopThread() START", GetLogName());
    if (const auto transport = GetTransport()) {
        transport->Shutdown();
        bool waiting = false;
        // The worker's end notifies the link's own signal.
        const bool stopped = lib::TaskManager::WaitUntilCondition(
            transport->WorkerSignal(),
            [&] {
                if (!transport->IsWorkerRunning()) return true;
                if (!waiting) QDRM_LOG_DEBUG(kHubSection, "[%s] LocalDevice::StopThread() WAITING", GetLogName());
                waiting = true;
                return false;
            },
            "comms thread to exit", kWorkerStopWait);
        if (!stopped)
            QDRM_LOG_DEBUG(kHubSection, "[%s] LocalDevice::StopThread() WAITING TIMEOUT", GetLogName());
        else if (waiting)
            QDRM_LOG_DEBUG(kHubSection, "[%s] LocalDevice::StopThread() DONE WAITING", GetLogName());
    }
    m_makingConnection.store(false);
    m_stateSignal.Notify();
    QDRM_LOG_DEBUG(kHubSection, "[%s] LocalDevice::StopThread() DONE", GetLogName());
}

void LocalDevice::DoActivate() { ActivateFor(LinkStarter::Activation); }

void LocalDevice::ActivateFor(LinkStarter starter) {
    {
        std::lock_guard activation(m_activationMutex);
        if (!MayLinkRun()) return;
        const bool refetch = m_refetchOnActivate.exchange(false);
        QDRM_LOG_DEBUG(kHubSection, "[%s] LocalDevice::DoActivate() - re-fetch = %s", GetLogName(),
                       refetch ? "true" : "false");
        // What may have changed while the hub was closed, the gates included; system and
        // limits stay. Marked before the link starts, so that its first requests already
        // include them.
        if (refetch)
            for (const auto& provider :
                 GetParsers({&LocalDevice::m_parserId, &LocalDevice::m_parserBd, &LocalDevice::m_parserSettings,
                             &LocalDevice::m_parserState, &LocalDevice::m_parserHealth, &LocalDevice::m_parserProxyId,
                             &LocalDevice::m_parserProxyState}))
                provider->ForceRefetch();
        // Held by a firmware update, the hub is still opened for its client: the update's
        // end (or the hub's return after its reboot) starts the link.
        if (const auto transport = GetTransport()) StartLinkLocked(*transport, starter);
    }
    ReleaseBlock(m_deactivateBlock);
}

bool LocalDevice::StartLink(const std::shared_ptr<SerialTransport>& transport, LinkStarter starter) {
    std::lock_guard activation(m_activationMutex);
    if (!transport || GetTransport() != transport) return false;
    return StartLinkLocked(*transport, starter);
}

bool LocalDevice::MayStartLinkLocked(LinkStarter starter) const {
    if (!(starter == LinkStarter::FirstRead ? MayOpenPort() : MayLinkRun())) return false;
    // While the updater has the port its flock alone would keep the link out only while it
    // holds the port, not in the moment between its close and the update's end; after the
    // update rebooted the hub, an opening would discard what the hub has not read yet: the
    // update's last packet, which makes it run its new firmware.
    return m_updateHold.load() == UpdateHold::None;
}

void LocalDevice::SetUpdateHold(UpdateHold hold) {
    std::lock_guard activation(m_activationMutex);
    m_updateHold.store(hold);
}

bool LocalDevice::MoveUpdateHold(UpdateHold from, UpdateHold to) {
    std::lock_guard activation(m_activationMutex);
    return m_updateHold.compare_exchange_strong(from, to);
}

void LocalDevice::NoteReturnForUpdateHold() {
    std::lock_guard activation(m_activationMutex);
    switch (m_updateHold.load()) {
        case UpdateHold::AwaitingReturn: m_updateHold.store(UpdateHold::None); break;
        case UpdateHold::Rebooting: m_updateHold.store(UpdateHold::ReturnedEarly); break;
        default: break;
    }
}

LocalDevice::UpdateHold LocalDevice::EndUpdateHold(bool rebooted) {
    std::lock_guard activation(m_activationMutex);
    const UpdateHold next =
        rebooted && m_updateHold.load() != UpdateHold::ReturnedEarly ? UpdateHold::AwaitingReturn : UpdateHold::None;
    m_updateHold.store(next);
    return next;
}

bool LocalDevice::StartLinkLocked(SerialTransport& transport, LinkStarter starter) {
    if (!MayStartLinkLocked(starter)) {
        if (m_updateHold.load() != UpdateHold::None)
            QDRM_LOG_DEBUG(kHubSection, "[%s] The serial link stays stopped: a firmware update holds it", GetLogName());
        return false;
    }
    if (!transport.Start()) return false;
    const std::uint64_t starts = m_linkStarts.fetch_add(1) + 1;
    QDRM_LOG_DEBUG(kHubSection, "[%s] The serial link starts (%llu)", GetLogName(),
                   static_cast<unsigned long long>(starts));
    return true;
}

void LocalDevice::DoDeactivate() { Close(false); }

void LocalDevice::DoIdleClose() {
    // Nothing this service sends reaches the hub while it is closed, but another program
    // may open its port meanwhile: what the opening reads again is awaited, not served.
    Close(true);
}

void LocalDevice::Close(bool keepRead) {
    std::lock_guard activation(m_activationMutex);
    QDRM_LOG_DEBUG(kHubSection, "[%s] LocalDevice::DoDeactivate()%s", GetLogName(), keepRead ? " idle, stays read" : "");
    HoldBlock(m_deactivateBlock, "Deactivate");
    if (keepRead)
        m_rereadPending.store(true);
    else
        m_everythingParsed.store(false);
    m_bootloaderIdRequested.store(false);
    m_displayDataRequested.store(false);
    m_refetchOnActivate.store(true);
    StopThread();
    ClearCommands();
    {
        // No reply comes while the link is stopped: the next read starts afresh.
        std::lock_guard lock(m_dataHandlersMutex);
        m_readEndDue = false;
    }
    // The hub may change while closed: once no reply of this session can come any more,
    // nothing read in it counts as current until the next opening reads it again.
    StartSession();
    m_deviceState->SetDeviceState(common::DeviceConnectionState::None);
    m_stateSignal.Notify();
}

void LocalDevice::Shutdown() {
    if (IsFlashingFirmware()) {
        QDRM_LOG_ERROR("[%s] LocalDevice::Shutdown while flashing firmware", GetLogName());
        return;
    }
    QDRM_LOG_DEBUG(kHubSection, "[%s] LocalDevice::Shutdown START", GetLogName());
    HoldBlock(m_shutdownBlock, "Shutdown");
    StopThread();
    DropConnectFailedTimer();
    std::shared_ptr<SerialTransport> transport;
    {
        std::lock_guard lock(m_transportMutex);
        transport.swap(m_transport);
    }
    m_deviceState->SetDeviceState(common::DeviceConnectionState::Shutdown);
    m_stateSignal.Notify();
    if (transport) {
        // The link's counts end here; a link stopped and started again counted on.
        m_keptBytesReceived.fetch_add(transport->GetBytesReceived());
        m_keptBytesSent.fetch_add(transport->GetBytesSent());
        // The wait above gives up after a while, and a link started again meanwhile
        // would not be waited for at all: the hub may be destroyed next, so its link's
        // worker must have ended, and no other start it, before the hub goes on.
        transport->Retire();
    }
    std::vector<std::shared_ptr<parser::IDataProvider>> providers;
    {
        std::lock_guard lock(m_dataHandlersMutex);
        providers.swap(m_dataHandlers);
        m_parserHealth = m_parserId = m_parserProxyId = m_parserProxyState = m_parserSystem = m_parserLimits =
            m_parserSettings = m_parserState = nullptr;
        m_parserBd = nullptr;
    }
    providers.clear();
    Device::Shutdown();
    QDRM_LOG_DEBUG(kHubSection, "[%s] LocalDevice::Shutdown DONE", GetLogName());
}

void LocalDevice::OnHubPhysicallyRemoved() {
    QDRM_LOG_DEBUG(kHubSection, "[%s] LocalDevice::OnHubPhysicallyRemoved(%s)", GetLogName(),
                   PrintableText(m_descriptor.GetSerialNumber()).c_str());
    {
        std::lock_guard lock(m_connectionErrorMutex);
        m_connectionError = {};
        m_connectionErrorProcess = {};
    }
    SetRootLocationID(InvalidLocationID);
    m_controlLocationID.store(InvalidLocationID);
    for (const auto& board : GetParsers({&LocalDevice::m_parserBd}))
        static_cast<parser::Parser_bd&>(*board).ClearPortLocationIDs();
    bool reportPending = false;
    {
        std::shared_ptr<lib::TimerHandleBase> timer;
        std::lock_guard lock(m_timersMutex);
        timer.swap(m_connectFailedTimer);
        reportPending = static_cast<bool>(timer);
    }
    // A dead-hub report still pending is dropped instead of being answered by "alive".
    if (!reportPending) NotifyDeadHubChanged(false);
    DoDeactivate();
}

void LocalDevice::OnHubPhysicallyReconnected(LocationID location) {
    SetControlLocationID(location);
    {
        std::lock_guard lock(m_connectionErrorMutex);
        m_connectionError = {};
        m_connectionErrorProcess = {};
    }
    m_refetchOnActivate.store(true);
    DropConnectFailedTimer();
    QDRM_LOG_DEBUG(kHubSection, "[%s] LocalDevice::OnHubPhysicallyReconnected(%s) [LocationID %08x]", GetLogName(),
                   PrintableText(m_descriptor.GetSerialNumber()).c_str(), location);
    NotifyDeadHubChanged(false);
    StopThread();
    // A hub rebooted by its update is back: from now on anything may start its link, or,
    // should the update not have ended yet, its end does at once.
    NoteReturnForUpdateHold();
    // Started only when the hub may have its link: a locked one stays closed, and one
    // that an update is flashing waits for the update's end.
    ActivateFor(LinkStarter::Return);
    if (const auto cloud = ICloudDeviceUpdates::Current()) cloud->CheckHubsForUpdateAfterActivation();
}

void LocalDevice::UpdateDescriptor(const common::ConnectionDescriptor& descriptor) {
    const std::string previous = CopyDescriptor().GetAddress();
    Device::UpdateDescriptor(descriptor);
    if (previous == descriptor.GetAddress()) return;
    QDRM_LOG_DEBUG(kHubSection, "[%s] LocalDevice::UpdateDescriptor() serial port %s -> %s", GetLogName(),
                   previous.c_str(), descriptor.GetAddress().c_str());
    SetLogName(descriptor.GetAddress());
    StopThread();
    std::shared_ptr<SerialTransport> old;
    {
        std::lock_guard lock(m_transportMutex);
        // A hub that never made its link (or was shut down) gets it on the next connect.
        if (!m_transport) return;
        old = std::exchange(m_transport, std::make_shared<SerialTransport>(*this, descriptor, m_transportTiming));
    }
    m_stateSignal.Notify();
    m_keptBytesReceived.fetch_add(old->GetBytesReceived());
    m_keptBytesSent.fetch_add(old->GetBytesSent());
    // The old link's late disconnect would clear the new link's commands.
    old->Retire();
    DoActivate();
}

void LocalDevice::SetControlLocationID(LocationID location) {
    m_controlLocationID.store(location);
    if (const LocationID root = GetRootLocationID(); root != InvalidLocationID) UpdateUSBVersion(root, false);
}

void LocalDevice::SetRootLocationID(LocationID location) {
    m_rootLocationID.store(location);
    UpdateUSBVersion(location, true);
}

void LocalDevice::UpdateUSBVersion(LocationID location, bool useCompanion) {
    const auto tree = IUSBTreeLookup::Current();
    if (!tree) return;
    const auto node = tree->FindNodeByLocationID(location);
    if (!node) return;
    std::shared_ptr<USBNode> companion;
    if (useCompanion && node->m_usb3CompanionLocationID != InvalidLocationID)
        companion = tree->FindNodeByLocationID(node->m_usb3CompanionLocationID);
    m_usbVersion.store((companion ? companion : node)->m_usbVersion.m_version);
}

LocationID LocalDevice::GetLocationID() const {
    const auto tree = IUSBTreeLookup::Current();
    const auto node = tree ? tree->FindNodeByConnectionDescriptor(m_descriptor) : nullptr;
    return node ? node->m_locationID : InvalidLocationID;
}

LocationID LocalDevice::GetControlLocationID() const { return m_controlLocationID.load(); }

LocationID LocalDevice::GetRootLocationID() const {
    const LocationID root = m_rootLocationID.load();
    return root == InvalidLocationID ? m_controlLocationID.load() : root;
}

bool LocalDevice::IsReady() const {
    return !m_removedFromUSBTree.load() && m_deviceState->GetDeviceState() == common::DeviceConnectionState::Connected;
}

bool LocalDevice::IsShuttingDown() const {
    return m_deviceState->GetDeviceState() == common::DeviceConnectionState::Shutdown;
}

bool LocalDevice::IsEverythingParsed() const {
    return m_everythingParsed.load() || GetData_id()->m_firmwareRevision == "Absent";
}

bool LocalDevice::IsDataCurrent() const {
    return (m_everythingParsed.load() && !m_rereadPending.load()) || GetData_id()->m_firmwareRevision == "Absent";
}

parser::IDataProvider* LocalDevice::ReaderOfLocked(HeldReading reading) const {
    switch (reading) {
        case HeldReading::PortStates: return m_parserState;
        case HeldReading::Health: return m_parserHealth;
        case HeldReading::Gates: return m_parserProxyState;
        case HeldReading::Identity: return m_parserId;
        case HeldReading::ProxyIdentity: return m_parserProxyId;
        case HeldReading::Settings: return m_parserSettings;
    }
    return nullptr;
}

ReadingState LocalDevice::GetReadingState(HeldReading reading) const {
    // Read before the reply's time: a pause that ends meanwhile is seen.
    const bool paused = m_blockAutoUpdates.load() != 0;
    const std::int64_t pauseEnded = m_pauseEndedAt.load();
    bool present = false, enabled = false, setAside = false, awaits = false, polled = false;
    unsigned missed = 0;
    std::int64_t read = 0;
    {
        std::lock_guard lock(m_dataHandlersMutex);
        const parser::IDataProvider* reader = ReaderOfLocked(reading);
        present = reader != nullptr;
        if (present) {
            enabled = reader->m_enabled.load();
            setAside = reader->IsSetAside();
            missed = reader->MissedReplies();
            awaits = reader->AwaitsRead();
            polled = (static_cast<std::uint32_t>(reader->m_flags) &
                      static_cast<std::uint32_t>(parser::DataProviderFlags::Poll)) != 0;
            read = reader->LastReadAt();
        }
    }
    // Without its reader (not registered, or shut down) the record says all there is.
    if (!present) return Device::GetReadingState(reading);
    if (!enabled) return ReadingState::Refused;
    // Replies that keep failing or never come, or a hub that stopped answering (sent
    // nothing while its link is brought back), refresh nothing, however few went out.
    if (setAside || missed > kMissableStateReplies || GetConnectionErrorCode()) return ReadingState::NotCurrent;
    // Not read in this session of the hub, or not since a line that changes it: the hub
    // may hold another value now, and a read of it is due; none can come before the end of
    // a batch whose line changed it, so until then it is not current, not awaited.
    if (awaits)
        return m_heldByBatches[static_cast<std::size_t>(reading)].load() != 0 ? ReadingState::NotCurrent
                                                                              : ReadingState::Awaited;
    // Polls held by a pause are no refreshes missed, but what they would have refreshed
    // ages all the same: held past the bound, the reading is old until a reply reads.
    const bool held = polled && (paused || pauseEnded > read);
    if (held && parser::IDataProvider::Now() - read > std::chrono::nanoseconds(kHeldReadingsCurrentFor).count())
        return ReadingState::NotCurrent;
    return Device::GetReadingState(reading);
}

void LocalDevice::StartSession() {
    m_sessionStart.store(m_linesWritten.load());
    std::vector<std::shared_ptr<parser::IDataProvider>> providers;
    {
        std::lock_guard lock(m_dataHandlersMutex);
        providers = m_dataHandlers;
    }
    for (const auto& provider : providers) provider->OnSessionStart();
    m_stateSignal.Notify();
}

void LocalDevice::AskAgainWhatWasRefused() {
    std::lock_guard lock(m_dataHandlersMutex);
    for (const auto& provider : m_dataHandlers) provider->AskAgain();
}

bool LocalDevice::IsReadUnderway() const {
    return !IsDataCurrent() && !IsShuttingDown() && !ICoreStatus::IsCoreShuttingDown() &&
           !m_removedFromUSBTree.load() && !m_locked.load() && !GetConnectionErrorCode() &&
           GetCurrentFirmwareUpdate() == nullptr;
}

bool LocalDevice::WaitForDataReady() const {
    AssertMayWait("Waiting for the hub's data");
    const auto cannotBeReady = [this] {
        return ICoreStatus::IsCoreShuttingDown() || m_removedFromUSBTree.load() || m_locked.load() ||
               GetCurrentFirmwareUpdate() != nullptr;
    };
    if (cannotBeReady()) return false;
    if (IsDataCurrent()) return true;
    const bool ended = WaitOnHub([&] { return cannotBeReady() || GetConnectionErrorCode() || IsDataCurrent(); },
                                 "hub to be ready", kDataReadyWait);
    if (!ended || GetConnectionErrorCode() || cannotBeReady()) return false;
    return IsDataCurrent();
}

std::string LocalDevice::GetHardware() const {
    {
        const auto system = GetData_system();
        if (!system->m_name.empty()) return system->m_name;
    }
    return GetData_id()->m_model;
}

}  // namespace qdrm::api
