// A composite hub: its members, its life, its readings and its port numbering.
#include "qdrmapi/device/DynamicDevice.h"

#include <algorithm>
#include <chrono>
#include <gsl/narrow>
#include <map>
#include <thread>

#include "LogSections.h"
#include "qdrmapi/device/IHubDiscovery.h"
#include "qdrmapi/device/LocalDevice.h"
#include "qdrmlib/HashCombine.h"
#include "qdrmlib/Log.h"
#include "qdrmlib/TaskManager.h"
#include "qdrmplatform/FixedString.h"

namespace qdrm::api {

namespace {

// True when every member is there and passes; true without members.
template <typename Members, typename Test>
bool EveryMember(const Members& members, Test test) {
    // The search stops at the first failure, so later members are not asked. That matters for
    // tests that wait, such as WaitForDataReady.
    return std::all_of(members.begin(), members.end(),
                       [&](const auto& member) { return member.m_handle && test(*member.m_handle); });
}

// True when a member that is there passes.
template <typename Members, typename Test>
bool AnyMember(const Members& members, Test test) {
    // A member that could not be opened is passed over, and without members the answer is false.
    return std::any_of(members.begin(), members.end(),
                       [&](const auto& member) { return member.m_handle && test(*member.m_handle); });
}

}  // namespace

// Activates itself, so the members are opened during construction, before CreateInstance calls
// Init. The first handle on the hub then finds m_activated already set.
DynamicDevice::DynamicDevice(const common::ConnectionDescriptor& descriptor) : Device(descriptor, HubType::Dynamic) {
    QDRM_LOG_DEBUG(kHubSection, "DynamicDevice %s created", Address());
    Activate();
}

// Timer and state jobs are shut off first, while the members and overrides they use are still
// there.
DynamicDevice::~DynamicDevice() {
    CancelPendingDeactivation();
    m_jobs.Close();
    QDRM_LOG_DEBUG(kHubSection, "DynamicDevice %s deleting", Address());
    std::vector<std::shared_ptr<lib::CallbackHandleImplBase>> callbacks;
    std::vector<Member> members;
    {
        // Only the swap happens under the lock. Unregistering a callback and releasing a handle
        // both reach into the members, which must not happen while m_membersMutex is held.
        std::lock_guard lock(m_membersMutex);
        callbacks.swap(m_stateCallbacks);
        members.swap(m_members);
    }
    // Unregistered before the members go; each member released may start its own
    // delayed deactivation.
    callbacks.clear();
    members.clear();
}

// Most methods work on such a copy: the lock is held only while copying, and the copied handles
// keep the members active until the caller is done, even if the composite drops its own meanwhile.
std::vector<DynamicDevice::Member> DynamicDevice::CopyMembers() const {
    std::lock_guard lock(m_membersMutex);
    return m_members;
}

// Null when there are no members or the first could not be opened; the second does not step in.
// The handle is shared so that a view can hold on to it.
std::shared_ptr<const LocalDeviceHandle> DynamicDevice::FirstMember() const {
    std::lock_guard lock(m_membersMutex);
    if (m_members.empty() || !m_members.front().m_handle) return nullptr;
    return std::make_shared<const LocalDeviceHandle>(m_members.front().m_handle);
}

// Goes by member order and skips members that are missing or not connected. The handle is empty if
// none is connected.
LocalDeviceHandle DynamicDevice::GetFirstConnectedMember() const {
    for (const Member& member : CopyMembers())
        if (member.m_handle && member.m_handle->IsConnected()) return member.m_handle;
    return {};
}

// Writes nothing if the caller wants no text. The first cause that applies is named: not opened,
// connection error, locked, gone from the USB tree, and otherwise not ready. A locked member with
// a connection error is thus reported by its error.
void DynamicDevice::PopulateErrorDetails(const ErrorText& error, const Member& member) const {
    if (!error) return;
    FixedString<256> text;
    const char* address = member.m_address.c_str();
    if (!member.m_handle) {
        text.sprintf("Hub %s was not ready in dynamic hub %s", address, Address());
    } else if (const auto code = member.m_handle->GetConnectionErrorCode()) {
        text.sprintf("Hub %s reported an error in dynamic hub %s : %s", address, Address(), code.message().c_str());
    } else if (!member.m_handle->IsLocked()) {
        if (member.m_handle->WasRemovedFromUSBTree())
            text.sprintf("Hub %s in dynamic hub %s is no longer on the USB tree", address, Address());
        else
            text.sprintf("Hub %s was not ready in dynamic hub %s", address, Address());
    } else {
        text.sprintf("Hub %s is locked", address);
    }
    *error = text.str();
}

// May block while the member's data is awaited. The text is written only on failure.
bool DynamicDevice::CheckReady(const ErrorText& error, const Member& member) const {
    if (member.m_handle && member.m_handle->WaitForDataReady()) return true;
    PopulateErrorDetails(error, member);
    return false;
}

// Members that are missing, not ready or shutting down add nothing. With hubs of 8, 15 and 8 ports
// and the middle one not ready, the result is 16, not 31.
std::uint64_t DynamicDevice::CountPorts(const std::vector<Member>& members) {
    std::uint64_t count = 0;
    for (const Member& member : members)
        if (member.m_handle && member.m_handle->WaitForDataReady() && !member.m_handle->IsShuttingDown())
            count += member.m_handle->GetPortCount();
    return count;
}

// Finds the member behind a composite port and rewrites port to that member's own number. Ports
// count from 1 across the members in order: with two hubs of 15 ports, 15 stays 15 on the first
// and 16 becomes 1 on the second. On failure the handle is empty and port may be partly reduced,
// so callers must not use it then.
LocalDeviceHandle DynamicDevice::GetDeviceForPortIndex(std::uint64_t& port, const ErrorText& error) const {
    const std::uint64_t requested = port;
    const std::vector<Member> members = CopyMembers();
    for (const Member& member : members) {
        // Without this member's port count the numbers behind it are unknown, so the search ends
        // here. A member after the wanted one need not be ready.
        if (!CheckReady(error, member)) return {};
        const std::uint64_t count = member.m_handle->GetPortCount();
        if (count < port) {
            port -= count;
            continue;
        }
        return member.m_handle;
    }
    // Names the number asked for, not the reduced one: port 31 on two hubs of 15 ports has shrunk
    // to 1 by now.
    if (error) {
        FixedString<256> text;
        text.sprintf("Did not find hub for port %zu on dynamic hub %s with %zu ports",
                     static_cast<std::size_t>(requested), Address(), static_cast<std::size_t>(CountPorts(members)));
        *error = text.str();
    }
    return {};
}

// Runs a command on the members in order. A member that is not ready ends the run, and those
// before it have already carried out the command; a command that merely fails does not stop the
// rest. Without members the result is true.
template <typename Command>
bool DynamicDevice::ForEveryMember(const ErrorText& error, Command command) {
    bool ok = true;
    for (const Member& member : CopyMembers()) {
        if (!CheckReady(error, member)) return false;
        // The command stands on the left of &&, so it still runs after an earlier failure.
        ok = command(*member.m_handle) && ok;
    }
    return ok;
}

// Runs a command on the one member that has the port. The lookup changes port in place, so the
// command receives the member's own number, not the composite's.
template <typename Command>
bool DynamicDevice::ForPort(const ErrorText& error, std::uint64_t port, Command command) {
    const LocalDeviceHandle member = GetDeviceForPortIndex(port, error);
    return member && command(*member, port);
}

// Serves both kinds of getter: fromMember gets the first member as const and as non-const and uses
// the one it needs. Without a first member, fromSelf gives a view of the composite's own record.
template <typename View, typename FromMember, typename FromSelf>
View DynamicDevice::FirstMemberView(FromMember fromMember, FromSelf fromSelf) const {
    if (auto first = FirstMember()) {
        View view = fromMember(static_cast<const LocalDevice&>(**first), **first);
        // The view takes over the handle, so the member stays active for as long as the view
        // exists.
        view.KeepAlive(std::move(first));
        return view;
    }
    return fromSelf();
}

// Life of the composite and its members.

void DynamicDevice::DoActivate() {
    // RunActivate and Unlock have tested this already, but OnHubPhysicallyReconnected calls
    // without a test.
    if (!MayLinkRun()) return;
    QDRM_LOG_DEBUG(kHubSection, "DynamicDevice::Activate(%s)", Address());
    {
        // Members already there mean the hub is open, so a repeated call does nothing.
        std::lock_guard lock(m_membersMutex);
        if (!m_members.empty()) return;
    }
    // Members are opened without the lock: discovery may take a while for each.
    const auto discovery = IHubDiscovery::Current();
    std::vector<Member> members;
    std::vector<std::shared_ptr<lib::CallbackHandleImplBase>> callbacks;
    // The order of the addresses fixes the order of the members, and with it the port numbering of
    // the composite.
    for (const std::string& address : m_descriptor.GetDynamicAddresses()) {
        Member member;
        member.m_address = address;
        if (discovery) {
            const DeviceHandle handle =
                discovery->GetOrOpenDevice(common::ConnectionDescriptor(common::ConnectionDescriptor::Type::Serial, address));
            // LocalDeviceHandle casts to LocalDevice without a check, so the kind is tested here.
            // It takes its own hold before handle lets go, so the member is not deactivated in
            // between.
            if (dynamic_cast<LocalDevice*>(handle.get())) member.m_handle = LocalDeviceHandle(handle.GetAccessor());
        }
        if (member.m_handle) {
            // Ties the member's state signal to the composite's, so that whoever waits on the
            // composite also wakes when a member changes.
            member.m_relay = std::make_shared<const lib::WaitSignal::Relay>(member.m_handle->StateSignal(), m_stateSignal);
            // The position this member will have after the push_back below. It stays right because
            // members that failed to open are added too.
            const std::size_t index = members.size();
            const std::string name = member.m_handle->GetDescriptor().GetName();
            callbacks.push_back(member.m_handle->GetDeviceStatePointer()->m_listeners.Register(
                [this, index, name](common::DeviceConnectionState state) {
                    if (lib::TaskManager::IsShuttingDown()) return;
                    // Handled on the pool: the member calls this under its listeners' lock.
                    lib::TaskManager::Add(m_jobs.Wrap([this, state, index] { OnStateChangedNotification(state, index); }),
                                          "OnStateChangedNotification(%s)", name.c_str());
                }));
        } else {
            QDRM_LOG_WARN("DynamicDevice %s: hub %s could not be opened", Address(), address.c_str());
        }
        // Added even without a handle: the gap keeps the composite from counting as connected or
        // ready, and the address lets PopulateErrorDetails name the hub.
        members.push_back(std::move(member));
    }
    {
        // The lock is taken again only to publish the result. If this run lost, the local
        // callbacks are destroyed before the local members, as they were declared after them.
        std::lock_guard lock(m_membersMutex);
        // Another activation that won meanwhile keeps its members; ours go.
        if (!m_members.empty()) return;
        m_members.swap(members);
        m_stateCallbacks.swap(callbacks);
    }
    // Sent after the lock is released, since a woken waiter is likely to ask for the members.
    m_stateSignal.Notify();
}

// Dropping the handles lets each member go through its own delayed close if nobody else holds it.
// The empty list is what makes a later DoActivate open the members again.
void DynamicDevice::DoDeactivate() {
    QDRM_LOG_DEBUG(kHubSection, "DynamicDevice::Deactivate(%s)", Address());
    std::vector<std::shared_ptr<lib::CallbackHandleImplBase>> callbacks;
    std::vector<Member> members;
    {
        std::lock_guard lock(m_membersMutex);
        callbacks.swap(m_stateCallbacks);
        members.swap(m_members);
    }
    callbacks.clear();
    members.clear();
}

void DynamicDevice::OnHubPhysicallyRemoved() {
    QDRM_LOG_DEBUG(kHubSection, "[%s] DynamicDevice::OnHubPhysicallyRemoved(%s)", Address(),
                   m_descriptor.GetName().c_str());
    // Dropped at once, without the delay a plain Deactivate has.
    DoDeactivate();
}

void DynamicDevice::OnHubPhysicallyReconnected(LocationID) {
    QDRM_LOG_DEBUG(kHubSection, "[%s] DynamicDevice::OnHubPhysicallyReconnected(%s)", Address(),
                   m_descriptor.GetName().c_str());
    // Opens the members afresh, unless the link may not run at present.
    DoActivate();
}

// The members are copied, not swapped out, so the composite still knows them afterwards. Their
// callbacks are removed first, so that their own shutdown does not come back as state changes.
void DynamicDevice::Shutdown() {
    std::vector<Member> members;
    {
        // Declared before the lock and so destroyed after it: the callbacks are unregistered once
        // m_membersMutex is free.
        std::vector<std::shared_ptr<lib::CallbackHandleImplBase>> callbacks;
        std::lock_guard lock(m_membersMutex);
        callbacks.swap(m_stateCallbacks);
        members = m_members;
    }
    Device::Shutdown();
    for (const Member& member : members)
        if (member.m_handle) member.m_handle->Shutdown();
}

// Runs as a pool job for one member's change. SHUTDOWN of a single member is taken over at once;
// any other state waits until no member is behind it. The index serves only the log line.
void DynamicDevice::OnStateChangedNotification(common::DeviceConnectionState state, std::size_t index) {
    // One change at a time, so that an older one is never adopted after a newer one.
    std::lock_guard adopting(m_stateMutex);
    const std::vector<Member> members = CopyMembers();
    if (!members.empty()) {
        if (lib::logger::default_logger()) {
            FixedString<64> descriptor;
            m_descriptor.ToString(descriptor);
            const common::DeviceConnectionState current =
                index < members.size() && members[index].m_handle ? members[index].m_handle->GetDeviceState()
                                                                   : common::DeviceConnectionState::None;
            QDRM_LOG_DEBUG(kHubSection, "DynamicDevice::OnStateChangedNotification(%s, %u) %s -> %s", descriptor.c_str(),
                           static_cast<unsigned>(index), common::GetDeviceConnectionStateString(current),
                           common::GetDeviceConnectionStateString(state));
        }
        if (state != common::DeviceConnectionState::Shutdown) {
            // Adopted once every member reached it, and only while it is still the slowest
            // member's state: these jobs may run out of order on the pool, and a late one
            // must not take the composite back to a state its members have all left.
            auto slowest = common::DeviceConnectionState::Shutdown;
            for (const Member& member : members) {
                const auto reached =
                    member.m_handle ? member.m_handle->GetDeviceState() : common::DeviceConnectionState::None;
                // Goes by the order of the enumerators. If one member has reached the new state
                // and another is still at an earlier one, the earlier one results and nothing is
                // adopted; the job of the last member to arrive then finds both equal. An unopened
                // member counts as None and holds the composite back.
                slowest = std::min(slowest, reached);
            }
            if (slowest != state) return;
        }
    }
    // SetDeviceState ignores a state that is already set, so several jobs with the same news
    // announce it once.
    m_deviceState->SetDeviceState(state);
    m_stateSignal.Notify();
}

// Readiness and state: every member, or any.

bool DynamicDevice::IsConnected() const {
    // True without members as well, which is why GetDeviceStatus also asks for a port count other
    // than 0.
    return EveryMember(CopyMembers(), [](const LocalDevice& member) { return member.IsConnected(); });
}

bool DynamicDevice::IsReady() const {
    return EveryMember(CopyMembers(), [](const LocalDevice& member) { return member.IsReady(); });
}

bool DynamicDevice::IsEverythingParsed() const {
    return EveryMember(CopyMembers(), [](const LocalDevice& member) { return member.IsEverythingParsed(); });
}

bool DynamicDevice::WaitForDataReady() const {
    // The members are waited for one after another, so the waits can add up.
    return EveryMember(CopyMembers(), [](const LocalDevice& member) { return member.WaitForDataReady(); });
}

bool DynamicDevice::IsShuttingDown() const {
    // One member on its way out is enough, since the composite can't serve its full port range
    // without it.
    return AnyMember(CopyMembers(), [](const LocalDevice& member) { return member.IsShuttingDown(); });
}

// The furthest state of the opened members, asked afresh. It can be ahead of m_deviceState, which
// follows the slowest member.
common::DeviceConnectionState DynamicDevice::GetDeviceState() const {
    auto state = common::DeviceConnectionState::None;
    for (const Member& member : CopyMembers())
        if (member.m_handle) state = std::max(state, member.m_handle->GetDeviceState());
    return state;
}

std::string DynamicDevice::GetHardware() const {
    return m_descriptor.GetName().starts_with("Dock:") ? "Fenwelt" : "Dynamic";
}

// Can block, because CountPorts waits for the data of each opened member, and can grow as members
// become ready.
std::uint64_t DynamicDevice::GetPortCount() const { return CountPorts(CopyMembers()); }

bool DynamicDevice::IsSlotStateReady() const {
    return EveryMember(CopyMembers(), [](const LocalDevice& member) { return member.IsSlotStateReady(); });
}

// Gates and the other readings combine in opposite ways, by the order of the enumerators: gates
// take the lowest state among the opened members, other readings the highest, with an unopened
// member counted as NotCurrent. Without members the start value stands: Awaited for gates, Current
// otherwise.
ReadingState DynamicDevice::GetReadingState(HeldReading reading) const {
    const bool gates = reading == HeldReading::Gates;
    ReadingState combined = gates ? ReadingState::Awaited : ReadingState::Current;
    bool any = false;
    for (const Member& member : CopyMembers()) {
        const ReadingState state = member.m_handle ? member.m_handle->GetReadingState(reading) : ReadingState::NotCurrent;
        if (gates && !member.m_handle) continue;
        // The first member counted replaces the start value, so Awaited does not take part in the
        // comparison for gates.
        combined = !any ? state : gates ? std::min(combined, state) : std::max(combined, state);
        any = true;
    }
    return combined;
}

// Readings.

data::DeviceData& DynamicDevice::GetDeviceData() {
    // The member object stays with discovery as long as the service runs.
    if (const auto first = FirstMember()) return (*first)->GetDeviceData();
    // Without a first member the composite's own records answer.
    return Device::GetDeviceData();
}

const data::DeviceData& DynamicDevice::GetDeviceData() const {
    // The cast to const selects the const overload on the member.
    if (const auto first = FirstMember()) return static_cast<const LocalDevice&>(**first).GetDeviceData();
    return Device::GetDeviceData();
}

// Writes the plain and the const getter for one record. The fallback names Device explicitly; an
// unqualified call would come back to this override without end.
#define QDRM_FIRST_MEMBER_VIEW(Record, Getter)                                                                     \
    IDataAccessorInstance<data::Record> DynamicDevice::Getter() {                                                  \
        return FirstMemberView<IDataAccessorInstance<data::Record>>(                                               \
            [](const LocalDevice&, LocalDevice& member) { return member.Getter(); }, [this] { return Device::Getter(); }); \
    }                                                                                                              \
    IDataAccessorInstance<const data::Record> DynamicDevice::Getter() const {                                      \
        return FirstMemberView<IDataAccessorInstance<const data::Record>>(                                         \
            [](const LocalDevice& member, LocalDevice&) { return member.Getter(); },                               \
            [this] { return Device::Getter(); });                                                                  \
    }

// These views show the first member alone, health included; GetCombinedDynamicData_health is the
// one that looks at all members.
QDRM_FIRST_MEMBER_VIEW(id, GetData_id)
QDRM_FIRST_MEMBER_VIEW(system, GetData_system)
QDRM_FIRST_MEMBER_VIEW(bd, GetData_bd)
QDRM_FIRST_MEMBER_VIEW(limits, GetData_limits)
QDRM_FIRST_MEMBER_VIEW(health, GetData_health)

#undef QDRM_FIRST_MEMBER_VIEW

data::health DynamicDevice::GetCombinedDynamicData_health() const {
    const std::vector<Member> members = CopyMembers();
    bool first = true;
    data::health combined;
    for (const Member& member : members) {
        if (!member.m_handle) continue;
        const LocalDevice& local = static_cast<const LocalDevice&>(*member.m_handle);
        // A member without current health readings adds none: its zeros are no readings.
        if (!local.IsReadingCurrent(HeldReading::Health)) continue;
        const data::health reading = *local.GetData_health();
        // The first reading is copied instead of merged into the empty record, so default values
        // do not enter the result.
        if (first)
            combined = reading;
        else
            combined |= reading;
        first = false;
    }
    // If no member had a current reading, the composite's own record is returned.
    return first ? *Device::GetData_health() : combined;
}

// Looks the slot up on its member and gives back a copy under the composite's number. With two
// hubs of 15 ports, port 18 is read as port 3 of the second, and the copy carries 18 in m_port.
std::shared_ptr<const data::SlotConnectionState> DynamicDevice::GetSlotState(std::uint64_t port) {
    const std::uint64_t composite = port;
    const LocalDeviceHandle member = GetDeviceForPortIndex(port, nullptr);
    if (!member) return nullptr;
    const auto record = member->GetSlotState(port);
    if (!record) return nullptr;
    // The member's record stays as it is; the copy still finds its device on the member's board.
    auto copy = std::make_shared<data::SlotConnectionState>(*record);
    // Taken from the member's record before m_port changes below, so the copy keeps a number that
    // is valid on the member.
    copy->m_ownerPort = record->GetOwnerPort();
    copy->m_port = gsl::narrow<std::int32_t>(composite);
    return copy;
}

// A port that no member has, or whose member is not ready, gives a default GateData instead of an
// error.
data::GateData DynamicDevice::GetData_proxy_state(std::uint64_t port) {
    const LocalDeviceHandle member = GetDeviceForPortIndex(port, nullptr);
    return member ? member->GetData_proxy_state(port) : data::GateData{};
}

// The first usable member speaks for the whole composite; the lists are not merged. With
// waitForData, a member whose data does not arrive is passed over.
std::vector<std::string> DynamicDevice::GetFirmwareRequirements(bool waitForData) {
    const std::vector<Member> members = CopyMembers();
    for (const Member& member : members) {
        if (!member.m_handle) continue;
        if (waitForData && !member.m_handle->WaitForDataReady()) continue;
        return member.m_handle->GetFirmwareRequirements(waitForData);
    }
    return {};
}

LocationID DynamicDevice::GetControlLocationID() const {
    const auto first = FirstMember();
    return first ? (*first)->GetControlLocationID() : InvalidLocationID;
}

LocationID DynamicDevice::GetRootLocationID() const {
    const auto first = FirstMember();
    return first ? (*first)->GetRootLocationID() : InvalidLocationID;
}

// The first error in member order; further ones show only after it is cleared.
boost::system::error_code DynamicDevice::GetConnectionErrorCode() const {
    for (const Member& member : CopyMembers())
        if (member.m_handle)
            if (const auto code = member.m_handle->GetConnectionErrorCode()) return code;
    return {};
}

void DynamicDevice::ClearConnectionErrorCode() {
    for (const Member& member : CopyMembers())
        if (member.m_handle) member.m_handle->ClearConnectionErrorCode();
}

lib::ProcessUsingFileInfo DynamicDevice::GetConnectionErrorProcess() const {
    for (const Member& member : CopyMembers()) {
        if (!member.m_handle) continue;
        lib::ProcessUsingFileInfo process = member.m_handle->GetConnectionErrorProcess();
        // A pid of 0 means that this member knows of no such process, so the next one is asked.
        if (process.m_pid != 0) return process;
    }
    return {};
}

// Lists the records of all members with ports renumbered to the composite's: behind a first hub of
// 15 ports, port 3 of the second becomes 18.
std::vector<Device::EndPointMemoryUsageHub> DynamicDevice::GetEndPointMemoryUsage(bool combine) const {
    std::vector<EndPointMemoryUsageHub> list;
    std::int32_t offset = 0;
    for (const Member& member : CopyMembers()) {
        if (!member.m_handle) continue;
        for (EndPointMemoryUsageHub& record : member.m_handle->GetEndPointMemoryUsage(combine)) {
            if (offset > 0) {
                // Keys of a map can't be changed in place, so the ports move to a new map that is
                // then swapped in.
                std::map<std::int32_t, EndpointMemoryUsagePort> renumbered;
                for (auto& [port, usage] : record.m_ports) renumbered.emplace(port + offset, std::move(usage));
                record.m_ports.swap(renumbered);
            }
            list.emplace_back() += record;
        }
        // Advanced even if the member had no records, so that the ports of the next one still line
        // up.
        offset += gsl::narrow<std::int32_t>(member.m_handle->GetPortCount());
    }
    return list;
}

std::uint64_t DynamicDevice::GetCloudStorageHash() {
    std::uint64_t firmware = 0, bootloader = 0, model = 0;
    {
        // The cast selects the const getter. The view ends with this block, before the members are
        // asked for their hashes.
        const auto identity = static_cast<const DynamicDevice&>(*this).GetData_id();
        firmware = lib::CityHash64(identity->m_firmwareRevision);
        bootloader = lib::CityHash64(identity->m_bootloaderRevision);
        model = lib::CityHash64(identity->m_model);
    }
    // Changing a constant or the order of the steps changes the hash of every composite hub, so it
    // would no longer match one kept from before.
    std::uint64_t seed = (firmware + 0x22996192C1ull) ^ 0x87654321ull;
    lib::hash_combine(seed, bootloader, model);
    // An unopened member adds 0 instead of being skipped, so the hash reflects that it is listed
    // but not there.
    for (const Member& member : CopyMembers())
        lib::hash_combine(seed, member.m_handle ? member.m_handle->GetCloudStorageHash() : std::uint64_t{0});
    return seed;
}

// Commands.

bool DynamicDevice::Beep(const ErrorText& error, std::int32_t milliseconds) {
    // Only the first member beeps, and its readiness is not tested here.
    const std::vector<Member> members = CopyMembers();
    // PopulateErrorDetails needs a member to describe, so an empty hub gets its text here.
    if (members.empty()) {
        if (error) *error = "Dynamic hub " + m_descriptor.GetAddress() + " has no hubs";
        return false;
    }
    if (!members.front().m_handle) {
        PopulateErrorDetails(error, members.front());
        return false;
    }
    return members.front().m_handle->Beep(error, milliseconds);
}

// Works from the last member to the first. A member that is not ready ends the run, with those
// after it in the list already told to reboot; a failed reboot only turns the result false.
bool DynamicDevice::Reboot(const ErrorText& error) {
    const std::vector<Member> members = CopyMembers();
    bool ok = true;
    for (auto member = members.rbegin(); member != members.rend(); ++member) {
        if (!CheckReady(error, *member)) return false;
        ok = member->m_handle->Reboot(error) && ok;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return ok;
}

// This and the similar commands below follow the rules of ForEveryMember: a false result may mean
// that some members were changed and others not.
bool DynamicDevice::ClearRebootFlag(const ErrorText& error) {
    return ForEveryMember(error, [&](LocalDevice& member) { return member.ClearRebootFlag(error); });
}

bool DynamicDevice::ClearErrorFlags(const ErrorText& error) {
    return ForEveryMember(error, [&](LocalDevice& member) { return member.ClearErrorFlags(error); });
}

bool DynamicDevice::SetErrorFlags5V(const ErrorText& error, common::data::VoltageFlags flags) {
    return ForEveryMember(error, [&](LocalDevice& member) { return member.SetErrorFlags5V(error, flags); });
}

bool DynamicDevice::SetErrorFlags12V(const ErrorText& error, common::data::VoltageFlags flags) {
    return ForEveryMember(error, [&](LocalDevice& member) { return member.SetErrorFlags12V(error, flags); });
}

bool DynamicDevice::SetErrorFlagsTemperature(const ErrorText& error, common::data::TemperatureFlags flags) {
    return ForEveryMember(error, [&](LocalDevice& member) { return member.SetErrorFlagsTemperature(error, flags); });
}

bool DynamicDevice::SetModeAllPorts(const ErrorText& error, data::SetPortMode mode) {
    return ForEveryMember(error, [&](LocalDevice& member) { return member.SetModeAllPorts(error, mode); });
}

bool DynamicDevice::SetModeAllPorts(const ErrorText& error, data::SanitisedPortMode mode) {
    return ForEveryMember(error, [&](LocalDevice& member) { return member.SetModeAllPorts(error, mode); });
}

bool DynamicDevice::ClearLCD(const ErrorText& error) {
    return ForEveryMember(error, [&](LocalDevice& member) { return member.ClearLCD(error); });
}

// The text is only viewed, which is enough because the members are called before this returns.
bool DynamicDevice::SetRemoteControl(const ErrorText& error, std::string_view mode) {
    return ForEveryMember(error, [&](LocalDevice& member) { return member.SetRemoteControl(error, mode); });
}

bool DynamicDevice::SetSecurityArmed(const ErrorText& error, bool armed) {
    return ForEveryMember(error, [&](LocalDevice& member) { return member.SetSecurityArmed(error, armed); });
}

// Does not use ForEveryMember, which would stop at a member that is not ready. Here a missing hub
// is noted in the error and the gates of the others are still set.
bool DynamicDevice::AllGates(const ErrorText& error, data::GateControl control) {
    bool ok = true;
    for (const Member& member : CopyMembers()) {
        if (!member.m_handle) {
            PopulateErrorDetails(error, member);
            ok = false;
            continue;
        }
        ok = member.m_handle->AllGates(error, control) && ok;
    }
    return ok;
}

// In this group the lambda receives the member's own port number. It must pass on local: port
// still holds the composite's number.
bool DynamicDevice::SetModePort(const ErrorText& error, std::uint64_t port, data::SetPortMode mode) {
    return ForPort(error, port, [&](LocalDevice& member, std::uint64_t local) {
        return member.SetModePort(error, local, mode);
    });
}

bool DynamicDevice::SetModePort(const ErrorText& error, std::uint64_t port, data::SanitisedPortMode mode) {
    return ForPort(error, port, [&](LocalDevice& member, std::uint64_t local) {
        return member.SetModePort(error, local, mode);
    });
}

bool DynamicDevice::SetPortRGB(const ErrorText& error, std::uint64_t port, std::uint32_t colour) {
    return ForPort(error, port, [&](LocalDevice& member, std::uint64_t local) {
        return member.SetPortRGB(error, local, colour);
    });
}

bool DynamicDevice::SetPortLED(const ErrorText& error, std::uint64_t port, std::uint32_t led, std::uint32_t value) {
    return ForPort(error, port, [&](LocalDevice& member, std::uint64_t local) {
        return member.SetPortLED(error, local, led, value);
    });
}

bool DynamicDevice::SetPortAllLED(const ErrorText& error, std::uint64_t port, std::uint32_t value) {
    return ForPort(error, port, [&](LocalDevice& member, std::uint64_t local) {
        return member.SetPortAllLED(error, local, value);
    });
}

bool DynamicDevice::EnableProfile(const ErrorText& error, std::uint64_t profile, bool enable) {
    return ForPort(error, profile, [&](LocalDevice& member, std::uint64_t local) {
        return member.EnableProfile(error, local, enable);
    });
}

// Only the port number is translated; the profile list goes to the member unchanged.
bool DynamicDevice::SetPortProfiles(const ErrorText& error, std::uint64_t port, const ProfileList& profiles) {
    return ForPort(error, port, [&](LocalDevice& member, std::uint64_t local) {
        return member.SetPortProfiles(error, local, profiles);
    });
}

bool DynamicDevice::Gate(const ErrorText& error, std::uint64_t port, data::GateControl control) {
    return ForPort(error, port, [&](LocalDevice& member, std::uint64_t local) {
        return member.Gate(error, local, control);
    });
}

bool DynamicDevice::RebootDevice(const ErrorText& error, std::uint64_t port) {
    return ForPort(error, port, [&](LocalDevice& member, std::uint64_t local) {
        return member.RebootDevice(error, local);
    });
}

// Tries each member whatever happened to the others and joins their error texts, one per line:
// failures "a" and "b" give "a", a line break and "b".
bool DynamicDevice::RebootDevices(const ErrorText& error) {
    if (error) error->clear();
    bool ok = true;
    for (const Member& member : CopyMembers()) {
        // Each member gets its own string, so that one member's text can't overwrite another's.
        const auto memberError = std::make_shared<std::string>();
        if (!member.m_handle) {
            PopulateErrorDetails(memberError, member);
            ok = false;
        } else if (!member.m_handle->RebootDevices(memberError)) {
            ok = false;
        }
        if (error && !memberError->empty()) {
            if (!error->empty()) *error += '\n';
            *error += *memberError;
        }
    }
    return ok;
}

bool DynamicDevice::SetRGBControl(const ErrorText& error, bool enable, std::int32_t firstPort, std::int32_t lastPort) {
    // Tested before the casts below, which would turn a negative number into a huge port.
    if (firstPort < 0 || lastPort < 0) {
        if (error) {
            FixedString<256> text;
            text.sprintf("Did not find hub for port %d on dynamic hub %s with %zu ports",
                         firstPort < 0 ? firstPort : lastPort, Address(), static_cast<std::size_t>(GetPortCount()));
            *error = text.str();
        }
        return false;
    }
    std::uint64_t first = static_cast<std::uint64_t>(firstPort);
    std::uint64_t last = static_cast<std::uint64_t>(lastPort);
    // Both ends are looked up before anything is set, so a range that runs past the last port
    // fails without touching a member.
    if (!GetDeviceForPortIndex(first, error) || !GetDeviceForPortIndex(last, error)) return false;
    bool ok = true;
    // If lastPort is below firstPort, the loop runs once, for firstPort alone: 5 to 3 sets only
    // port 5.
    const std::int32_t end = std::max(firstPort, lastPort);
    // Goes port by port because a range can cross from one member to the next: 14 to 17 on hubs of
    // 15 ports means 14 and 15 on the first, then 1 and 2 on the second.
    for (std::int32_t port = firstPort; port <= end; ++port) {
        std::uint64_t local = static_cast<std::uint64_t>(port);
        const LocalDeviceHandle member = GetDeviceForPortIndex(local, error);
        // A member can drop out after the check above; the ports set so far then stay set.
        if (!member) return false;
        const auto localPort = gsl::narrow<std::int32_t>(local);
        ok = member->SetRGBControl(error, enable, localPort, localPort) && ok;
    }
    return ok;
}

}  // namespace qdrm::api
