/*
 * Holds the part of a hub's life that does not depend on its kind: access to its records, the
 * activated, locked and removed marks, and its status. Activate and Deactivate flip m_activated
 * under m_transitionMutex; the first may start the link through DoActivate, the second only sets a
 * timer. When that timer fires, OnDeactivateTimer looks at the flag again and either closes the
 * hub or waits once more. Where both mutexes are needed, the transition mutex is taken before the
 * timer mutex. Changes of the locked and removed marks are announced through m_stateSignal.
 */
#include "qdrmapi/device/Device.h"

#include "LogSections.h"
#include "qdrmapi/jsonrpc/DaemonDictionary.h"
#include "qdrmapi/jsonrpc/DaemonSetDictionary.h"
#include "qdrmlib/ClientWork.h"
#include "qdrmlib/Log.h"
#include "qdrmlib/TimerManager.h"

namespace qdrm::api {

namespace {
// The wait between the last Deactivate and the close. An Activate within it cancels the timer, so
// a hub that is released and soon taken again keeps its link.
constexpr std::chrono::seconds kDeactivateDelay{4};
// A hub that never finishes its read is closed after all, a minute on.
constexpr int kMaxClosePutOff = 15;
}  // namespace

// Members are initialised in the order the class declares them, not in the order of this list.
// m_descriptor must therefore be declared before m_deviceState, and m_setDictionary before
// m_dictionary, which is built from it.
Device::Device(const common::ConnectionDescriptor& descriptor, HubType hubType)
    : m_deviceData(*this),
      m_descriptor(descriptor),
      m_deviceState(std::make_shared<common::DeviceState>(m_descriptor)),
      m_hubType(hubType),
      m_setDictionary(std::make_unique<DaemonSetDictionary>(*this)),
      m_dictionary(std::make_unique<DaemonDictionary>(*this, *m_setDictionary)) {}

// The pending close is called off before anything is taken apart. The dictionary then goes before
// the set dictionary it was built on.
Device::~Device() {
    CancelPendingDeactivation();
    m_dictionary.reset();
    m_setDictionary.reset();
}

// Called by the base destructor and, earlier, by a derived one while its own overrides still
// exist, so a second call must do no harm. The jobs are closed before the mutex is taken, because
// OnDeactivateTimer takes that mutex too.
void Device::CancelPendingDeactivation() {
    m_jobs.Close();
    std::lock_guard lock(m_deactivateTimerMutex);
    m_deactivateTimer.reset();
}

// In this family of getters the plain overload gives a view through which the record can be
// changed, the const overload a view that can only read it.
IDataAccessorInstance<data::id> Device::GetData_id() { return IDataAccessorInstance<data::id>(m_deviceData.m_id); }
IDataAccessorInstance<const data::id> Device::GetData_id() const {
    return IDataAccessorInstance<const data::id>(m_deviceData.m_id);
}
IDataAccessorInstance<data::id> Device::GetData_display_id() {
    return IDataAccessorInstance<data::id>(m_deviceData.m_display_id);
}
IDataAccessorInstance<const data::id> Device::GetData_display_id() const {
    return IDataAccessorInstance<const data::id>(m_deviceData.m_display_id);
}
IDataAccessorInstance<data::id> Device::GetData_proxy_id() {
    return IDataAccessorInstance<data::id>(m_deviceData.m_proxy_id);
}
IDataAccessorInstance<const data::id> Device::GetData_proxy_id() const {
    return IDataAccessorInstance<const data::id>(m_deviceData.m_proxy_id);
}
IDataAccessorInstance<data::system> Device::GetData_system() {
    return IDataAccessorInstance<data::system>(m_deviceData.m_system);
}
IDataAccessorInstance<const data::system> Device::GetData_system() const {
    return IDataAccessorInstance<const data::system>(m_deviceData.m_system);
}
IDataAccessorInstance<data::bd> Device::GetData_bd() { return IDataAccessorInstance<data::bd>(m_deviceData.m_bd); }
IDataAccessorInstance<const data::bd> Device::GetData_bd() const {
    return IDataAccessorInstance<const data::bd>(m_deviceData.m_bd);
}
IDataAccessorInstance<data::limits> Device::GetData_limits() {
    return IDataAccessorInstance<data::limits>(m_deviceData.m_limits);
}
IDataAccessorInstance<const data::limits> Device::GetData_limits() const {
    return IDataAccessorInstance<const data::limits>(m_deviceData.m_limits);
}
IDataAccessorInstance<data::health> Device::GetData_health() {
    return IDataAccessorInstance<data::health>(m_deviceData.m_health);
}
IDataAccessorInstance<const data::health> Device::GetData_health() const {
    return IDataAccessorInstance<const data::health>(m_deviceData.m_health);
}
IDataAccessorInstance<data::settings> Device::GetData_settings() {
    return IDataAccessorInstance<data::settings>(m_deviceData.m_settings);
}
IDataAccessorInstance<const data::settings> Device::GetData_settings() const {
    return IDataAccessorInstance<const data::settings>(m_deviceData.m_settings);
}
// Returns a copy, so the caller holds no view of the record afterwards. A composite hub overrides
// this to merge the readings of its members.
data::health Device::GetCombinedDynamicData_health() const { return *GetData_health(); }
IDataAccessorInstance<data::state> Device::GetData_state() {
    return IDataAccessorInstance<data::state>(m_deviceData.m_state);
}
IDataAccessorInstance<const data::state> Device::GetData_state() const {
    return IDataAccessorInstance<const data::state>(m_deviceData.m_state);
}
IDataAccessorInstance<data::proxy_health> Device::GetData_proxy_health() {
    return IDataAccessorInstance<data::proxy_health>(m_deviceData.m_proxy_health);
}
IDataAccessorInstance<const data::proxy_health> Device::GetData_proxy_health() const {
    return IDataAccessorInstance<const data::proxy_health>(m_deviceData.m_proxy_health);
}

bool Device::IsSlotStateReady() const { return GetData_state()->IsValid(); }

// The accessor is a temporary that ends with the statement; the shared pointer keeps the slot's
// record usable after that.
std::shared_ptr<const data::SlotConnectionState> Device::GetSlotState(std::uint64_t port) {
    // The state record takes its port-map lock inside the block's lock.
    return GetData_state()->GetSlotState(static_cast<std::size_t>(port));
}

// Answers only Current or Awaited, from the validity of the record behind the reading. A value
// outside the switch leaves valid false and so gives Awaited.
ReadingState Device::GetReadingState(HeldReading reading) const {
    bool valid = false;
    switch (reading) {
        case HeldReading::PortStates: valid = GetData_state()->IsValid(); break;
        case HeldReading::Health: valid = GetData_health()->IsValid(); break;
        case HeldReading::Gates:
            valid = IDataAccessorInstance<const data::proxy_state>(GetDeviceData().m_proxy_state)->IsValid();
            break;
        case HeldReading::Identity: valid = GetData_id()->IsValid(); break;
        case HeldReading::ProxyIdentity: valid = GetData_proxy_id()->IsValid(); break;
        case HeldReading::Settings: valid = GetData_settings()->IsValid(); break;
    }
    return valid ? ReadingState::Current : ReadingState::Awaited;
}

data::GateData Device::GetData_proxy_state(std::uint64_t port) {
    return IDataAccessorInstance<const data::proxy_state>(m_deviceData.m_proxy_state)
        ->GetGate(static_cast<std::size_t>(port));
}

std::uint64_t Device::GetPortCount() const { return GetData_bd()->m_portCount; }

void Device::Activate() {
    QDRM_LOG_DEBUG(kHubSection, "[%s] Device::Activate(%s)", Address(), m_descriptor.GetName().c_str());
    RunActivate();
}

// Activations are not counted here: after two calls of Activate, one Deactivate is enough to start
// the close. DeviceHandle does the counting and calls in only when its count leaves or reaches 0.
void Device::RunActivate() {
    std::lock_guard transition(m_transitionMutex);
    bool expected = false;
    if (!m_activated.compare_exchange_strong(expected, true)) return;
    m_closePutOff = 0;
    {
        // Drops a close still waiting from an earlier Deactivate. A timer that has already fired
        // waits for the transition lock and then finds m_activated set.
        std::lock_guard lock(m_deactivateTimerMutex);
        m_deactivateTimer.reset();
    }
    // m_activated stays set even if the link may not run now, so that Unlock can start it later.
    if (MayLinkRun()) DoActivate();
}

void Device::Deactivate() {
    QDRM_LOG_DEBUG(kHubSection, "[%s] Device::Deactivate(%s)", Address(), m_descriptor.GetName().c_str());
    RunDeactivate();
}

void Device::RunDeactivate() {
    std::lock_guard transition(m_transitionMutex);
    bool expected = true;
    if (!m_activated.compare_exchange_strong(expected, false)) return;
    ScheduleDeactivation();
}

// Called with the transition lock held. A timer still waiting is pushed back by the full delay
// instead of a second one being added.
void Device::ScheduleDeactivation() {
    std::lock_guard lock(m_deactivateTimerMutex);
    if (lib::TimerManager::RescheduleIfWaiting(m_deactivateTimer, kDeactivateDelay)) return;
    m_deactivateTimer = lib::TimerManager::Add(kDeactivateDelay, m_jobs.Wrap([this] { OnDeactivateTimer(); }),
                                               "[%s] Device::DoDeactivate", Address());
}

void Device::OnDeactivateTimer() {
    std::lock_guard transition(m_transitionMutex);
    // The hub may have been activated again between the firing of the timer and the taking of the
    // lock.
    if (m_activated.load()) return;
    {
        // Emptied so that ScheduleDeactivation adds a new timer. The lock ends with this block
        // because that method takes the same mutex.
        std::lock_guard lock(m_deactivateTimerMutex);
        m_deactivateTimer.reset();
    }
    // Each put-off costs another 4 seconds. The first 15 firings can be put off, so a read that
    // never ends is cut at the 16th, 16 x 4 = 64 seconds after Deactivate.
    if (IsReadUnderway() && m_closePutOff < kMaxClosePutOff) {
        ++m_closePutOff;
        QDRM_LOG_DEBUG(kHubSection, "[%s] Device::OnDeactivateTimer() put off: the hub is still being read", Address());
        return ScheduleDeactivation();
    }
    DoIdleClose();
}

// Closes an activated hub at once, without the delay. m_activated is left as it is: it records
// that the hub is wanted, and Unlock relies on it.
void Device::Lock() {
    QDRM_LOG_DEBUG(kHubSection, "[%s] Device::Lock(%s)", Address(), m_descriptor.GetName().c_str());
    std::lock_guard transition(m_transitionMutex);
    m_locked.store(true);
    m_stateSignal.Notify();
    if (m_activated.load()) DoDeactivate();
}

void Device::Unlock() {
    QDRM_LOG_DEBUG(kHubSection, "[%s] Device::Unlock(%s)", Address(), m_descriptor.GetName().c_str());
    std::lock_guard transition(m_transitionMutex);
    m_locked.store(false);
    m_stateSignal.Notify();
    if (MayLinkRun()) DoActivate();
}

// The order of the tests decides when several hold: a hub that is both removed and locked is
// Missing, and a locked one with a connection error is Locked. A composite whose name does not
// start with "Dynamic:" is judged like other hubs.
DeviceStatus Device::GetDeviceStatus() const {
    const std::string& name = m_descriptor.GetName();
    if (m_descriptor.GetType() == common::ConnectionDescriptor::Type::Dynamic && name.starts_with("Dynamic:"))
        return DeviceStatus::None;
    if (m_removedFromUSBTree.load()) return DeviceStatus::Missing;
    if (m_locked.load()) return DeviceStatus::Locked;
    if (GetConnectionErrorCode()) return DeviceStatus::Unresponsive;
    // A hub is active once it is known: its identity and its board read.
    return IsConnected() && GetPortCount() != 0 && GetData_id()->IsValid() ? DeviceStatus::Active : DeviceStatus::Idle;
}

const char* Device::GetDeviceStatusString(DeviceStatus status) {
    switch (status) {
        case DeviceStatus::Idle: return "idle";
        case DeviceStatus::Active: return "active";
        case DeviceStatus::Missing: return "missing";
        case DeviceStatus::Unresponsive: return "unresponsive";
        case DeviceStatus::Locked: return "locked";
        case DeviceStatus::None: break;
    }
    return "none";
}

// The exchange lets only the first report of a removal through, so m_departures goes up once for
// each departure however often it is reported.
void Device::SetWasRemovedFromUSBTree() {
    if (m_removedFromUSBTree.exchange(true)) return;
    // Counted before the hub closes: a client's command that fails as it closes sees it.
    m_departures.fetch_add(1);
    m_stateSignal.Notify();
    QDRM_LOG_DEBUG(kHubSection, "[%s] Device::SetWasRemovedFromUSBTree() Marked as %sremoved",
                   m_descriptor.GetName().c_str(), "");
    OnHubPhysicallyRemoved();
}

// m_departures is not taken back when the hub returns, so a hub that left and came back within one
// request still gives LeftTree. Leaving outranks a restart when both happened.
Device::HubChange Device::ChangeDuringRequest() const {
    // Both marks are kept at the request's first look, whatever the answer.
    const bool stayed = lib::ClientWork::Unchanged(this, m_departures.load());
    const bool same = lib::ClientWork::Unchanged(&m_restarts, m_restarts.load());
    if (!stayed) return HubChange::LeftTree;
    return same ? HubChange::None : HubChange::Restarted;
}

void Device::UpdateDescriptor(const common::ConnectionDescriptor& descriptor) {
    std::lock_guard lock(m_descriptorMutex);
    // Readers elsewhere take the texts without the lock; equal ones are left untouched.
    if (m_descriptor.GetAddress() != descriptor.GetAddress()) m_descriptor.SetAddress(descriptor.GetAddress());
    if (m_descriptor.GetSerialNumber() != descriptor.GetSerialNumber())
        m_descriptor.SetSerialNumber(descriptor.GetSerialNumber());
    if (m_descriptor.GetName() != descriptor.GetName()) m_descriptor.SetName(descriptor.GetName());
}

// Copied under the lock UpdateDescriptor writes under, so address, serial number and name come
// from the same update.
common::ConnectionDescriptor Device::CopyDescriptor() const {
    std::lock_guard lock(m_descriptorMutex);
    return m_descriptor;
}

// Does nothing unless the hub was marked as removed, so the reconnect hook runs once for each
// return.
void Device::SetNotRemovedFromUSBTree(LocationID location) {
    if (!m_removedFromUSBTree.exchange(false)) return;
    m_stateSignal.Notify();
    QDRM_LOG_DEBUG(kHubSection, "[%s] Device::SetWasRemovedFromUSBTree() Marked as %sremoved",
                   m_descriptor.GetName().c_str(), "NOT ");
    OnHubPhysicallyReconnected(location);
}

}  // namespace qdrm::api
