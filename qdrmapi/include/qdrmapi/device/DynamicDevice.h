#pragma once
// Several local hubs shown as one: a dock made of two hubs, or hubs a user joined. The
// ports are the members' ports one after the other; a port operation goes to the member
// that owns the port with the port number made local to it, whole-hub operations go to
// every member, and readings are combined. The members are ordinary local hubs that hub
// discovery opens (one per dynamic address of the descriptor, in order); each may be
// used on its own at the same time. A member that cannot be opened keeps its place as
// an empty member, which counts as not ready.
//
// Members are called outside the composite's lock, through handles copied under it;
// a handle keeps its member activated for as long as it is held.
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "qdrmapi/device/Device.h"
#include "qdrmapi/device/DeviceHandle.h"
#include "qdrmapi/device/JobGuard.h"

namespace qdrm::lib {
class CallbackHandleImplBase;
}

namespace qdrm::api {

class DynamicDevice : public Device {
public:
    // Activates itself, and so opens its members, at once.
    explicit DynamicDevice(const common::ConnectionDescriptor& descriptor);
    ~DynamicDevice() override;

    void Init() override {}
    // Stops listening to the members, then shuts each member down.
    void Shutdown() override;
    // Every member; true without members.
    bool IsConnected() const override;
    bool IsReady() const override;
    bool IsEverythingParsed() const override;
    bool WaitForDataReady() const override;
    // Any member.
    bool IsShuttingDown() const override;
    // The most advanced state of a member; None without members.
    common::DeviceConnectionState GetDeviceState() const override;
    // "Fenwelt" for a dock ("Dock:" names), otherwise "Dynamic".
    std::string GetHardware() const override;
    // The ports of the members that are ready and not shutting down.
    std::uint64_t GetPortCount() const override;

    // The first member's records (the view keeps that member alive); the composite's
    // own, empty ones without a first member.
    data::DeviceData& GetDeviceData() override;
    const data::DeviceData& GetDeviceData() const override;
    IDataAccessorInstance<data::id> GetData_id() override;
    IDataAccessorInstance<const data::id> GetData_id() const override;
    IDataAccessorInstance<data::system> GetData_system() override;
    IDataAccessorInstance<const data::system> GetData_system() const override;
    IDataAccessorInstance<data::bd> GetData_bd() override;
    IDataAccessorInstance<const data::bd> GetData_bd() const override;
    IDataAccessorInstance<data::limits> GetData_limits() override;
    IDataAccessorInstance<const data::limits> GetData_limits() const override;
    IDataAccessorInstance<data::health> GetData_health() override;
    IDataAccessorInstance<const data::health> GetData_health() const override;
    // The members' health joined.
    data::health GetCombinedDynamicData_health() const override;
    // Every member's port states are ready (true without members).
    bool IsSlotStateReady() const override;
    // The gates: the member's reading that stands best (Current before Awaited before
    // NotCurrent before Refused), Awaited without members. Every other reading: the one
    // that stands worst, so that it is current only when every member's is (the combined
    // health takes only those that are), refused when a member refuses it, and not current
    // while a member is missing.
    ReadingState GetReadingState(HeldReading reading) const override;
    // The owning member's record under the composite's port number.
    std::shared_ptr<const data::SlotConnectionState> GetSlotState(std::uint64_t port) override;
    data::GateData GetData_proxy_state(std::uint64_t port) override;
    std::vector<std::string> GetFirmwareRequirements(bool waitForData) override;

    bool Beep(const ErrorText& error, std::int32_t milliseconds) override;
    // Every member, last first, 20 ms apart.
    bool Reboot(const ErrorText& error) override;
    bool ClearRebootFlag(const ErrorText& error) override;
    bool ClearErrorFlags(const ErrorText& error) override;
    bool SetErrorFlags5V(const ErrorText& error, common::data::VoltageFlags flags) override;
    bool SetErrorFlags12V(const ErrorText& error, common::data::VoltageFlags flags) override;
    bool SetErrorFlagsTemperature(const ErrorText& error, common::data::TemperatureFlags flags) override;
    bool SetModeAllPorts(const ErrorText& error, data::SetPortMode mode) override;
    bool SetModeAllPorts(const ErrorText& error, data::SanitisedPortMode mode) override;
    bool SetModePort(const ErrorText& error, std::uint64_t port, data::SetPortMode mode) override;
    bool SetModePort(const ErrorText& error, std::uint64_t port, data::SanitisedPortMode mode) override;
    bool ClearLCD(const ErrorText& error) override;
    bool SetRemoteControl(const ErrorText& error, std::string_view mode) override;
    bool SetSecurityArmed(const ErrorText& error, bool armed) override;
    // Each port of the range on its member, one by one.
    bool SetRGBControl(const ErrorText& error, bool enable, std::int32_t firstPort, std::int32_t lastPort) override;
    bool SetPortRGB(const ErrorText& error, std::uint64_t port, std::uint32_t colour) override;
    bool SetPortLED(const ErrorText& error, std::uint64_t port, std::uint32_t led, std::uint32_t value) override;
    bool SetPortAllLED(const ErrorText& error, std::uint64_t port, std::uint32_t value) override;
    // The profile number is mapped like a port number.
    bool EnableProfile(const ErrorText& error, std::uint64_t profile, bool enable) override;
    bool SetPortProfiles(const ErrorText& error, std::uint64_t port, const ProfileList& profiles) override;
    bool Gate(const ErrorText& error, std::uint64_t port, data::GateControl control) override;
    bool AllGates(const ErrorText& error, data::GateControl control) override;
    bool RebootDevice(const ErrorText& error, std::uint64_t port) override;
    bool RebootDevices(const ErrorText& error) override;

    // The first error among the members.
    boost::system::error_code GetConnectionErrorCode() const override;
    void ClearConnectionErrorCode() override;
    void SetConnectionErrorProcess(lib::ProcessUsingFileInfo) override {}
    lib::ProcessUsingFileInfo GetConnectionErrorProcess() const override;
    // The members' records, their ports numbered as the composite's.
    std::vector<EndPointMemoryUsageHub> GetEndPointMemoryUsage(bool combine) const override;
    std::uint64_t GetCloudStorageHash() override;
    void DoActivate() override;
    void DoDeactivate() override;
    void OnHubPhysicallyRemoved() override;
    void OnHubPhysicallyReconnected(LocationID location) override;
    // The first member's.
    LocationID GetControlLocationID() const override;
    LocationID GetRootLocationID() const override;

    // The member that owns the composite port, with `port` made local to it; empty, with
    // the reason in `error`, when a member before it is not ready or no member owns it.
    LocalDeviceHandle GetDeviceForPortIndex(std::uint64_t& port, const ErrorText& error) const;
    // Adopts a member's new state once every member has reached it (SHUTDOWN at once).
    void OnStateChangedNotification(common::DeviceConnectionState state, std::size_t index);
    // The first member, in member order, that is connected; empty when none is.
    LocalDeviceHandle GetFirstConnectedMember() const;

private:
    struct Member {
        LocalDeviceHandle m_handle;  // empty when discovery could not open the hub
        std::string m_address;
        // The member's changes wake the waits on the composite's state (declared after
        // the handle, so that it ends while the member is still held).
        std::shared_ptr<const lib::WaitSignal::Relay> m_relay;
    };

    std::vector<Member> CopyMembers() const;
    // The first member's handle, kept alive for as long as whoever holds the pointer.
    std::shared_ptr<const LocalDeviceHandle> FirstMember() const;
    // Writes why the member cannot be used.
    void PopulateErrorDetails(const ErrorText& error, const Member& member) const;
    // The member is there and its data is ready; otherwise the reason is in `error`.
    bool CheckReady(const ErrorText& error, const Member& member) const;
    static std::uint64_t CountPorts(const std::vector<Member>& members);
    // `command` on every member in order, each ready first; the answers joined by AND.
    template <typename Command>
    bool ForEveryMember(const ErrorText& error, Command command);
    // `command` on the member owning the port, with the local port number.
    template <typename Command>
    bool ForPort(const ErrorText& error, std::uint64_t port, Command command);
    // The first member's view of one of its blocks (keeping the member alive), or the
    // composite's own view without a first member.
    template <typename View, typename FromMember, typename FromSelf>
    View FirstMemberView(FromMember fromMember, FromSelf fromSelf) const;

    std::vector<Member> m_members;
    // Guards m_members and m_stateCallbacks; never held while a member is called.
    mutable std::mutex m_membersMutex;
    std::vector<std::shared_ptr<lib::CallbackHandleImplBase>> m_stateCallbacks;
    // Held while a member's state change is weighed and adopted.
    std::mutex m_stateMutex;
    // Closed first on destruction: no state job of this composite runs after it.
    JobGuard m_jobs;
};

}  // namespace qdrm::api
