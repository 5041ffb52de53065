// A local hub: its serial link, the link's callbacks and the hub's connection errors.
#include "qdrmapi/device/LocalDevice.h"

#include <cstdlib>

#include "LinkCallbackScope.h"
#include "LogSections.h"
#include "qdrmapi/device/BlockAutoUpdates.h"
#include "qdrmapi/device/HubErrorCategories.h"
#include "qdrmapi/device/IHubDiscovery.h"
#include "qdrmapi/usb/ICloudDeviceUpdates.h"
#include "qdrmlib/CallStack.h"
#include "qdrmlib/Log.h"
#include "qdrmlib/TaskManager.h"
#include "qdrmlib/TimerManager.h"
#include "qdrmlib/Utf8Text.h"

namespace qdrm::api {

namespace {
constexpr std::chrono::seconds kConnectFailedReportDelay{2};
constexpr std::chrono::seconds kConnectionWait{5};
}  // namespace

LocalDevice::LocalDevice(const common::ConnectionDescriptor& descriptor, const SerialTransportTiming& timing,
                         const HubFirmwareTiming& firmwareTiming)
    : Device(descriptor, HubType::Local), m_transportTiming(timing), m_firmwareTiming(firmwareTiming) {
    SetLogName(descriptor.GetAddress());
    StartAutoUpdate();
}

void LocalDevice::SetLogName(const std::string& name) {
    std::lock_guard lock(m_logNamesMutex);
    m_logNames.push_back(name);
    m_logName.store(&m_logNames.back());
}

LocalDevice::~LocalDevice() {
    // No timer, pool job or delayed deactivation may reach into a hub being destroyed.
    CancelPendingDeactivation();
    m_jobs.Close();
    Shutdown();
    // The pauses close while every member they reach still exists.
    ReleaseBlock(m_deactivateBlock);
    ReleaseBlock(m_disconnectedBlock);
    ReleaseBlock(m_shutdownBlock);
}

bool LocalDevice::IsOnSerialWorkerThread() { return detail::LinkCallbackScope::Inside(); }

void LocalDevice::AssertMayWait(const char* what) const {
    if (!IsOnSerialWorkerThread()) return;
    if (auto* logger = lib::logger::default_logger()) {
        logger->log(lib::logger::level::Assert, __FILE__, __LINE__,
                    "[%s] %s would wait for the hub on its serial worker thread, which alone delivers the hub's "
                    "replies",
                    GetLogName(), what);
        logger->Flush(true);
    }
    __builtin_trap();
}

std::shared_ptr<SerialTransport> LocalDevice::GetTransport() const {
    std::lock_guard lock(m_transportMutex);
    return m_transport;
}

bool LocalDevice::MakeConnection() {
    AssertMayWait("Opening the serial link");
    bool expected = false;
    if (!m_makingConnection.compare_exchange_strong(expected, true)) {
        QDRM_LOG_DEBUG(kHubSection, "[%s] MakeConnection - Waiting for connection on another thread", GetLogName());
        if (!WaitOnHub([this] { return !m_makingConnection.load(); }, "connection to open", kConnectionWait))
            return false;
        if (GetTransport()) {
            QDRM_LOG_DEBUG(kHubSection, "[%s] MakeConnection - Connection made on another thread", GetLogName());
            return true;
        }
        QDRM_LOG_DEBUG(kHubSection, "[%s] MakeConnection - Another thread was making connection, but failed",
                       GetLogName());
        return false;
    }
    std::shared_ptr<SerialTransport> transport;
    {
        std::lock_guard lock(m_transportMutex);
        if (!m_transport) m_transport = std::make_shared<SerialTransport>(*this, m_descriptor, m_transportTiming);
        transport = m_transport;
    }
    m_stateSignal.Notify();
    // The hub's first read: it opens whether wanted or not, and is closed as idle after;
    // a locked or gone hub's port stays closed, and its link starts once it may.
    std::lock_guard activation(m_activationMutex);
    if (!MayOpenPort()) {
        QDRM_LOG_DEBUG(kHubSection, "[%s] MakeConnection - the port stays closed: the hub is %s", GetLogName(),
                       IsLocked() ? "locked" : "not in the USB tree");
        return false;
    }
    StartLinkLocked(*transport, LinkStarter::FirstRead);
    return true;
}

void LocalDevice::OnSerialConnected() {
    const detail::LinkCallbackScope scope(m_stateSignal);
    DropConnectFailedTimer();
    ReleaseBlock(m_disconnectedBlock);
    bool hadError = false;
    {
        std::lock_guard lock(m_connectionErrorMutex);
        m_connectionErrorProcess = {};
        hadError = static_cast<bool>(m_connectionError);
        m_connectionError = {};
    }
    if (m_unresponsive.exchange(false))
        QDRM_LOG_WARN("Hub no longer unresponsive, notifying: %s (%s)", PrintableText(GetData_id()->m_model).c_str(),
                      PrintableText(m_descriptor.GetSerialNumber()).c_str());
    // The removed mark stays: only the hub's return clears it. A link that outlived its
    // stop could otherwise bring a gone hub back on a port that is now another device's.
    if (hadError) NotifyDeadHubChanged(false);
    OnConnected();
}

void LocalDevice::OnConnected() {
    ClearCommands();
    m_currentBlockStale.store(true);
    m_linkUp.store(true);
    // A new session: what the hub showed before its link went may have changed meanwhile.
    StartSession();
    // A link back ends the spell of its fall: a later fall waits for the USB tree anew.
    m_linkLostAt.store(0);
    // The link has just asked for a prompt.
    m_unansweredSince.store(parser::IDataProvider::Now());
    m_confidentialOnLine.store(false);
    m_deviceState->SetDeviceState(common::DeviceConnectionState::Connected);
    ReleaseBlock(m_disconnectedBlock);
    // State and health are polled every second from the first connection on, also when
    // no pause ever closed (closing the last one starts the tick too).
    if (!m_polling.load() && m_blockAutoUpdates.load() == 0) StartAutoUpdate();
    // A hub on its link again (opened, back after a replug, a reboot or an update) may
    // have changed meanwhile.
    AskAgainWhatWasRefused();
    if (const auto cloud = ICloudDeviceUpdates::Current()) cloud->CheckHubsForUpdateAfterActivation();
}

void LocalDevice::OnSerialDisconnected(const boost::system::error_code& error) {
    const detail::LinkCallbackScope scope(m_stateSignal);
    // An orderly disconnect (no error) clears a stored one, except the mark of a hub that
    // stopped answering: that stays until the hub answers again.
    if (error || !m_unresponsive.load()) SetStoredConnectionError(error);
    OnDisconnected();
}

void LocalDevice::OnDisconnected() {
    QDRM_LOG_DEBUG(kHubSection, "[%s] LocalDevice::OnDisconnected()", GetLogName());
    m_refetchOnActivate.store(true);
    m_unansweredSince.store(0);
    // The hub that requests under way began on is gone, whether it restarted, its port hung
    // up or it was closed: the rest of their lines is not sent to the hub the link finds next.
    if (m_linkUp.exchange(false)) CountRestart();
    // What the port said before it went is no part of any reply on the next link.
    m_currentBlockStale.store(true);
    // The port is closed: no reply can come, so the pause need not wait for one (on the
    // serial worker, which alone would deliver it).
    ClearCommands();
    // The next connection brings the hub to its own prompt, wherever it was.
    WriteOnlyFor(FirmwareType::None);
    HoldBlock(m_disconnectedBlock, BlockAutoUpdates::kDisconnected);
    m_deviceState->SetDeviceState(common::DeviceConnectionState::Disconnected);
}

void LocalDevice::OnSerialConnectFailed(const boost::system::error_code& error) {
    const detail::LinkCallbackScope scope(m_stateSignal);
    {
        std::lock_guard lock(m_connectionErrorMutex);
        // Each distinct failure is handled once.
        if (error == m_connectionError) return;
        if (m_locked.load()) {
            m_connectionError = {};
            return;
        }
        m_connectionError = error;
    }
    if (error == boost::system::errc::too_many_files_open) {
        QDRM_LOG_ERROR("FATAL: Too many open files - restarting API service");
        if (auto* logger = lib::logger::default_logger()) logger->Flush(true);
        // The supervisor starts the service again; no destructor runs meanwhile.
        std::_Exit(1);
    }
    if (error == boost::system::errc::permission_denied || error == boost::system::errc::device_or_resource_busy) {
        lib::ProcessUsingFileInfo holder;
        boost::system::error_code lookupError;
        // The port of the link that failed: a hub that moved has a newer one than its name.
        const auto transport = GetTransport();
        const std::string port = transport ? transport->GetDescriptor().GetAddress() : std::string(GetLogName());
        if (lib::GetOtherProcessUsingFile(port, holder, lookupError)) SetConnectionErrorProcess(std::move(holder));
    }
    if (m_inInitialDiscovery.load()) return;
    const std::string message = error.message();
    auto timer = lib::TimerManager::Add(
        kConnectFailedReportDelay,
        m_jobs.Wrap([this] {
            {
                std::lock_guard lock(m_timersMutex);
                m_connectFailedTimer.reset();
            }
            if (auto discovery = IHubDiscovery::Current()) discovery->DoOnDeadHubChanged(this, true);
        }),
        "[%s] LocalDevice::Notify OnSerialConnectFailed(%s) : %s", GetLogName(),
        m_descriptor.GetSerialNumber().c_str(), message.c_str());
    std::lock_guard lock(m_timersMutex);
    m_connectFailedTimer.swap(timer);
}

void LocalDevice::DropConnectFailedTimer() {
    std::shared_ptr<lib::TimerHandleBase> timer;
    std::lock_guard lock(m_timersMutex);
    timer.swap(m_connectFailedTimer);
}

void LocalDevice::NotifyDeadHubChanged(bool dead) {
    lib::TaskManager::Add(m_jobs.Wrap([this, dead] {
                              if (auto discovery = IHubDiscovery::Current()) discovery->DoOnDeadHubChanged(this, dead);
                          }),
                          "[%s] LocalDevice::Notify DoOnDeadHubChanged(%s, %s)", GetLogName(),
                          m_descriptor.GetSerialNumber().c_str(), dead ? "true" : "false");
}

void LocalDevice::OnHubStoppedAnswering() {
    m_unansweredSince.store(0);
    if (IsDebuggerPresent()) return;
    if (!m_unresponsive.exchange(true)) {
        QDRM_LOG_WARN("Hub has become unresponsive, notifying: %s (%s)", PrintableText(GetData_id()->m_model).c_str(),
                      PrintableText(m_descriptor.GetSerialNumber()).c_str());
        // Clients see the hub as unresponsive rather than its data standing still.
        SetStoredConnectionError(MakeErrorCode(ApiError::UnresponsiveHub));
        NotifyDeadHubChanged(true);
    }
    ResetConnection();
}

void LocalDevice::ResetConnection() {
    QDRM_LOG_DEBUG(kHubSection, "[%s] LocalDevice::ResetConnection()", GetLogName());
    if (auto transport = GetTransport()) transport->SetState(SerialTransport::State::RESETTING_CONNECTION);
}

boost::system::error_code LocalDevice::GetStoredConnectionError() const {
    std::lock_guard lock(m_connectionErrorMutex);
    return m_connectionError;
}

void LocalDevice::SetStoredConnectionError(const boost::system::error_code& error) {
    {
        std::lock_guard lock(m_connectionErrorMutex);
        m_connectionError = error;
    }
    m_stateSignal.Notify();
}

boost::system::error_code LocalDevice::GetConnectionErrorCode() const {
    if (const auto stored = GetStoredConnectionError()) return stored;
    if (const auto transport = GetTransport()) return transport->GetLastConnectionError();
    return {};
}

void LocalDevice::ClearConnectionErrorCode() { SetStoredConnectionError({}); }

void LocalDevice::SetConnectionErrorProcess(lib::ProcessUsingFileInfo process) {
    std::lock_guard lock(m_connectionErrorMutex);
    m_connectionErrorProcess = std::move(process);
}

lib::ProcessUsingFileInfo LocalDevice::GetConnectionErrorProcess() const {
    std::lock_guard lock(m_connectionErrorMutex);
    return m_connectionErrorProcess;
}

bool LocalDevice::IsConnected() const {
    using common::DeviceConnectionState;
    if (m_removedFromUSBTree.load()) return false;
    switch (m_deviceState->GetDeviceState()) {
        case DeviceConnectionState::Connecting:
        case DeviceConnectionState::PortConnected:
        case DeviceConnectionState::Reconnecting: return true;
        default: break;
    }
    const auto transport = GetTransport();
    return transport && transport->IsReady();
}

bool LocalDevice::IsSerialLinkOpen() const {
    const auto transport = GetTransport();
    return transport && transport->IsOpen();
}

std::uint64_t LocalDevice::GetTotalBytesReceived() const {
    const auto transport = GetTransport();
    return m_keptBytesReceived.load() + (transport ? transport->GetBytesReceived() : 0);
}

std::uint64_t LocalDevice::GetTotalBytesSent() const {
    const auto transport = GetTransport();
    return m_keptBytesSent.load() + (transport ? transport->GetBytesSent() : 0);
}

}  // namespace qdrm::api
