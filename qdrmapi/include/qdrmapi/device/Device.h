#pragma once
// The abstract hub. Every other subsystem reaches a hub through this class and through
// counted handles to it (DeviceHandle.h): the first handle activates the hub, and the
// hub is deactivated 4 s after the last one is dropped. A hub on a serial port is a
// LocalDevice; several local hubs joined into one make a composite hub.
#include <atomic>
#include <boost/container/static_vector.hpp>
#include <boost/system/error_code.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "qdrmapi/data/DeviceData.h"
#include "qdrmapi/data/GateData.h"
#include "qdrmapi/data/IDataAccessorInstance.h"
#include "qdrmapi/data/PortModes.h"
#include "qdrmapi/device/DeviceState.h"
#include "qdrmapi/device/FirmwareType.h"
#include "qdrmapi/device/JobGuard.h"
#include "qdrmapi/device/ReadingState.h"
#include "qdrmapi/usb/LocationID.h"
#include "qdrmcommon/APIVersion.h"
#include "qdrmcommon/ConnectionDescriptor.h"
#include "qdrmcommon/data/ErrorFlags.h"
#include "qdrmlib/Process.h"
#include "qdrmlib/WaitSignal.h"

namespace qdrm::lib {
class TimerHandleBase;
}

namespace qdrm::json {
class ValueReference;
}

namespace qdrm::api {

class USBNode;
class FirmwareUpdateResult;
class DaemonDictionary;
class DaemonSetDictionary;

enum class HubType : std::uint8_t {
    Local = 0,
    Dynamic = 1,
};

enum class DeviceStatus : std::int32_t {
    None = 0,
    Idle = 1,
    Active = 2,
    Missing = 3,
    Unresponsive = 4,
    Locked = 5,
};

class Device {
public:
    // Receives a readable reason when a command fails; may be empty. Left alone on success.
    using ErrorText = std::shared_ptr<std::string>;
    using ProfileList = boost::container::static_vector<std::uint32_t, 4>;
    using FirmwareUpdateResults = std::map<FirmwareType, std::shared_ptr<FirmwareUpdateResult>>;

    // The endpoint memory of the device on one port of a hub node.
    struct EndpointMemoryUsagePort {
        std::int64_t m_selfEndpoints = 0;
        std::int64_t m_selfMemory = 0;  // bytes
        std::int64_t m_allEndpoints = 0;  // the device and everything below it
        std::int64_t m_allMemory = 0;
        std::shared_ptr<USBNode> m_node;
    };

    // The endpoint memory one hub node of a hub device takes, with its ports.
    struct EndPointMemoryUsageHub {
        std::int64_t m_selfEndpoints = 0;
        std::int64_t m_selfMemory = 0;
        std::int64_t m_selfWithPortsEndpoints = 0;
        std::int64_t m_selfWithPortsMemory = 0;
        std::int64_t m_portsOnlyEndpoints = 0;
        std::int64_t m_portsOnlyMemory = 0;
        std::int64_t m_recursiveEndpoints = 0;
        std::int64_t m_recursiveMemory = 0;
        std::map<std::int32_t, EndpointMemoryUsagePort> m_ports;
        std::string m_hardware;
        std::string m_nodeType;
        std::uint64_t m_endpointMemoryLimit = 0;  // 0: the host controller reports none
        LocationID m_locationID = InvalidLocationID;

        // Adds the counters; ports this record lacks are copied (sharing their node),
        // ports in both keep this record's values. The texts, limit and location stay.
        EndPointMemoryUsageHub& operator+=(const EndPointMemoryUsageHub& other);
    };

    Device(const common::ConnectionDescriptor& descriptor, HubType hubType);
    virtual ~Device();
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;

    // Called once by the factory right after construction.
    virtual void Init() {}
    virtual void Shutdown() {}
    virtual bool IsConnected() const = 0;
    virtual bool IsReady() const = 0;
    virtual bool IsShuttingDown() const = 0;
    virtual bool IsEverythingParsed() const = 0;
    // May block a few seconds until the hub's data is in.
    virtual bool WaitForDataReady() const = 0;
    virtual bool IsFlashingFirmware() const { return false; }
    virtual std::shared_ptr<FirmwareUpdateResult> GetCurrentFirmwareUpdate() const { return nullptr; }
    virtual std::string GetFirmwareVersion(FirmwareType) const { return {}; }
    virtual FirmwareUpdateResults GetFirmwareUpdateResults() const { return {}; }

    // The hub's state; the views hold their block's lock while they live.
    virtual data::DeviceData& GetDeviceData() { return m_deviceData; }
    virtual const data::DeviceData& GetDeviceData() const { return m_deviceData; }
    virtual IDataAccessorInstance<data::id> GetData_id();
    virtual IDataAccessorInstance<const data::id> GetData_id() const;
    virtual IDataAccessorInstance<data::id> GetData_display_id();
    virtual IDataAccessorInstance<const data::id> GetData_display_id() const;
    virtual IDataAccessorInstance<data::id> GetData_proxy_id();
    virtual IDataAccessorInstance<const data::id> GetData_proxy_id() const;
    virtual IDataAccessorInstance<data::system> GetData_system();
    virtual IDataAccessorInstance<const data::system> GetData_system() const;
    virtual IDataAccessorInstance<data::bd> GetData_bd();
    virtual IDataAccessorInstance<const data::bd> GetData_bd() const;
    virtual IDataAccessorInstance<data::limits> GetData_limits();
    virtual IDataAccessorInstance<const data::limits> GetData_limits() const;
    virtual IDataAccessorInstance<data::health> GetData_health();
    virtual IDataAccessorInstance<const data::health> GetData_health() const;
    virtual IDataAccessorInstance<data::settings> GetData_settings();
    virtual IDataAccessorInstance<const data::settings> GetData_settings() const;
    // A copy taken under the block's lock.
    virtual data::health GetCombinedDynamicData_health() const;
    virtual IDataAccessorInstance<data::state> GetData_state();
    virtual IDataAccessorInstance<const data::state> GetData_state() const;
    virtual bool IsSlotStateReady() const;
    // Where a held reading stands for clients: the one decision every path that answers
    // from the hub's records asks (see LocalDevice). Here: Current while its record is
    // valid, else Awaited.
    virtual ReadingState GetReadingState(HeldReading reading) const;
    bool IsReadingCurrent(HeldReading reading) const { return GetReadingState(reading) == ReadingState::Current; }
    // The port's record, or empty when the state record has none.
    virtual std::shared_ptr<const data::SlotConnectionState> GetSlotState(std::uint64_t port);
    // A copy of the port's gate, or a gate in its default state (index -1, 'U').
    virtual data::GateData GetData_proxy_state(std::uint64_t port);
    virtual IDataAccessorInstance<data::proxy_health> GetData_proxy_health();
    virtual IDataAccessorInstance<const data::proxy_health> GetData_proxy_health() const;
    virtual std::vector<std::string> GetFirmwareRequirements(bool /*waitForData*/) { return {}; }
    virtual common::DeviceConnectionState GetDeviceState() const { return m_deviceState->GetDeviceState(); }
    virtual APIVersion::Version GetAPIVersion() const { return APIVersion::GetSystemVersion(); }
    // The board description's port count.
    virtual std::uint64_t GetPortCount() const;
    virtual std::string GetHardware() const = 0;

    virtual bool Beep(const ErrorText& error, std::int32_t milliseconds) = 0;
    virtual bool Reboot(const ErrorText& error) = 0;
    virtual bool ClearRebootFlag(const ErrorText& error) = 0;
    virtual bool ClearErrorFlags(const ErrorText& error) = 0;
    virtual bool SetErrorFlags5V(const ErrorText& error, common::data::VoltageFlags flags) = 0;
    virtual bool SetErrorFlags12V(const ErrorText& error, common::data::VoltageFlags flags) = 0;
    virtual bool SetErrorFlagsTemperature(const ErrorText& error, common::data::TemperatureFlags flags) = 0;
    virtual bool SetModeAllPorts(const ErrorText& error, data::SetPortMode mode) = 0;
    virtual bool SetModeAllPorts(const ErrorText& error, data::SanitisedPortMode mode) = 0;
    virtual bool SetModePort(const ErrorText& error, std::uint64_t port, data::SetPortMode mode) = 0;
    virtual bool SetModePort(const ErrorText& error, std::uint64_t port, data::SanitisedPortMode mode) = 0;
    virtual bool ClearLCD(const ErrorText& error) = 0;
    virtual bool SetRemoteControl(const ErrorText& error, std::string_view mode) = 0;
    virtual bool SetSecurityArmed(const ErrorText& error, bool armed) = 0;
    virtual bool SetRGBControl(const ErrorText& error, bool enable, std::int32_t firstPort, std::int32_t lastPort) = 0;
    virtual bool SetPortRGB(const ErrorText& error, std::uint64_t port, std::uint32_t colour) = 0;
    virtual bool SetPortLED(const ErrorText& error, std::uint64_t port, std::uint32_t led, std::uint32_t value) = 0;
    virtual bool SetPortAllLED(const ErrorText& error, std::uint64_t port, std::uint32_t value) = 0;
    virtual bool EnableProfile(const ErrorText& error, std::uint64_t profile, bool enable) = 0;
    virtual bool SetPortProfiles(const ErrorText& error, std::uint64_t port, const ProfileList& profiles) = 0;
    virtual bool Gate(const ErrorText& error, std::uint64_t port, data::GateControl control) = 0;
    virtual bool AllGates(const ErrorText& error, data::GateControl control) = 0;
    virtual bool RebootDevice(const ErrorText& error, std::uint64_t port) = 0;
    virtual bool RebootDevices(const ErrorText& error) = 0;

    virtual boost::system::error_code GetConnectionErrorCode() const = 0;
    virtual void ClearConnectionErrorCode() = 0;
    virtual void SetConnectionErrorProcess(lib::ProcessUsingFileInfo process) = 0;
    virtual lib::ProcessUsingFileInfo GetConnectionErrorProcess() const = 0;
    virtual std::vector<EndPointMemoryUsageHub> GetEndPointMemoryUsage(bool recursive) const = 0;
    // Opens the hub; it asks MayLinkRun itself, as callers other than this class's may
    // not have.
    virtual void DoActivate() = 0;
    virtual void DoDeactivate() = 0;
    // Closed because nobody has used the hub for a while: what a close cannot change may stay.
    virtual void DoIdleClose() { DoDeactivate(); }
    // True while the hub is being read and nothing keeps the read from ending: closing it
    // as idle then would leave it unread, and listed as not ready, until someone opens it.
    virtual bool IsReadUnderway() const { return false; }
    virtual void OnHubPhysicallyRemoved() {}
    virtual void OnHubPhysicallyReconnected(LocationID) {}
    virtual std::uint64_t GetCloudStorageHash() { return 0; }
    virtual LocationID GetControlLocationID() const = 0;
    virtual LocationID GetRootLocationID() const = 0;

    // First handle taken: activates (a locked hub, or one gone from the USB tree, then only
    // counts as wanted).
    void Activate();
    void RunActivate();
    // Last handle dropped: the hub is deactivated 4 s later unless a handle is taken first,
    // put off while its read is underway (for up to a minute).
    void Deactivate();
    void RunDeactivate();
    // A locked hub is closed while it stays wanted; unlocking opens it again.
    void Lock();
    void Unlock();

    DeviceStatus GetDeviceStatus() const;
    // "none", "idle", "active", "missing", "unresponsive", "locked"; "none" for other values.
    static const char* GetDeviceStatusString(DeviceStatus status);

    // Hub discovery marks a hub whose USB node left the tree, and clears the mark when
    // the node is back at `location`.
    void SetWasRemovedFromUSBTree();
    void SetNotRemovedFromUSBTree(LocationID location);
    // The USB tree announced the hub's node gone: counted as a departure at once, on the
    // announcing thread, so that a client's line whose link dropped learns it before a
    // worker marks the hub removed.
    void CountDeparture() noexcept {
        m_departures.fetch_add(1);
        m_stateSignal.Notify();
    }
    // The hub restarts (a reboot line succeeded) or its link dropped: the requests under
    // way on it send it nothing more.
    void CountRestart() noexcept {
        m_restarts.fetch_add(1);
        m_stateSignal.Notify();
    }
    // What a wait on the hub's state waits on: notified after every change of what such a
    // wait looks at (its link, readings, commands, connection state, place in the USB
    // tree), by whoever makes the change.
    const lib::WaitSignal& StateSignal() const noexcept { return m_stateSignal; }
    void NotifyStateChanged() const noexcept { m_stateSignal.Notify(); }
    // Hub discovery gives a hub that moved to another port, or whose serial number it
    // learnt, its new descriptor. Only the texts that differ are written.
    virtual void UpdateDescriptor(const common::ConnectionDescriptor& descriptor);
    // A copy of the descriptor, taken under the lock that UpdateDescriptor writes under.
    common::ConnectionDescriptor CopyDescriptor() const;

    // A hub object of the kind the descriptor reaches (a local hub for a serial or
    // test descriptor), initialised once; empty for a kind that cannot be opened.
    static std::unique_ptr<Device> CreateInstance(const common::ConnectionDescriptor& descriptor);

    // Writes the member "hubs" of `target` from the records, in list order.
    static void GetEndpointUsageToJSON(const json::ValueReference& target,
                                       const std::vector<EndPointMemoryUsageHub>& records);

    HubType GetHubType() const noexcept { return m_hubType; }
    const common::ConnectionDescriptor& GetDescriptor() const noexcept { return m_descriptor; }
    // For registering connection-state listeners.
    const std::shared_ptr<common::DeviceState>& GetDeviceStatePointer() const noexcept { return m_deviceState; }
    bool IsActivated() const noexcept { return m_activated.load(); }
    bool IsLocked() const noexcept { return m_locked.load(); }
    bool WasRemovedFromUSBTree() const noexcept { return m_removedFromUSBTree.load(); }
    // What became of the hub since a client's request that works on it began there: the
    // first call of either keeps the hub's counts of departures from the USB tree and of
    // restarts. Once the hub left since, also when it is back already, or restarted or its
    // link dropped while it stayed, the request's work on it ends (the rest of its lines
    // was meant for the hub as it was), and what that work held of the hub (its pause of
    // polling) with it. A departure is told before a restart.
    enum class HubChange { None, LeftTree, Restarted };
    void NoteRequestBegins() const { ChangeDuringRequest(); }
    HubChange ChangeDuringRequest() const;
    // Whether anything of this service may open the hub's port: it is not locked and is in
    // the USB tree. A locked hub's port belongs to another program, and a gone hub's old
    // port may be another device's. Asked by every path that opens the port, the hub's
    // own link (through MayLinkRun) and the status console's command line alike.
    bool MayOpenPort() const noexcept { return !m_locked.load() && !m_removedFromUSBTree.load(); }
    // Whether the hub's link may run now: it is wanted (activated) and its port may be
    // opened. Every path that starts the link asks this, and nothing else; the hub's first
    // read, which opens whether wanted or not, asks MayOpenPort.
    bool MayLinkRun() const noexcept { return m_activated.load() && MayOpenPort(); }
    // The hub's readable and writable keys, made with the hub and gone with it.
    DaemonDictionary& GetDictionary() const noexcept { return *m_dictionary; }
    DaemonSetDictionary& GetSetDictionary() const noexcept { return *m_setDictionary; }

protected:
    // Drops a pending deactivation and waits for one that is running; the most derived
    // destructor calls it first, so that DoDeactivate never meets a half-destroyed hub.
    void CancelPendingDeactivation();
    // The log tag of the device: its address and name.
    const char* Address() const noexcept { return m_descriptor.GetAddress().c_str(); }

    data::DeviceData m_deviceData;
    common::ConnectionDescriptor m_descriptor;
    std::shared_ptr<common::DeviceState> m_deviceState;
    std::shared_ptr<lib::TimerHandleBase> m_deactivateTimer;
    HubType m_hubType;
    std::atomic<bool> m_activated{false};
    std::atomic<bool> m_locked{false};
    std::atomic<bool> m_removedFromUSBTree{false};
    // Grows each time the hub leaves the USB tree (maybe twice for one departure: when the
    // tree announces it and when the hub is marked removed); only compared, never shown.
    std::atomic<std::uint64_t> m_departures{0};
    // Grows each time the hub restarts or its link drops while it may stay in the USB tree
    // (a reboot line that succeeded, a link that fell); only compared, never shown.
    std::atomic<std::uint64_t> m_restarts{0};
    lib::WaitSignal m_stateSignal;

private:
    void OnDeactivateTimer();
    void ScheduleDeactivation();

    // Orders activation, the delayed deactivation, locking and unlocking, so that a
    // deactivation that was decided never closes a hub that a new handle wants.
    std::mutex m_transitionMutex;
    // Guards m_deactivateTimer.
    std::mutex m_deactivateTimerMutex;
    // Times the pending idle close was put off for an unfinished read; under m_transitionMutex.
    int m_closePutOff = 0;
    // Orders UpdateDescriptor against CopyDescriptor.
    mutable std::mutex m_descriptorMutex;
    JobGuard m_jobs;
    // Declared last: their handlers reach the hub, so they go first.
    std::unique_ptr<DaemonSetDictionary> m_setDictionary;
    std::unique_ptr<DaemonDictionary> m_dictionary;
};

}  // namespace qdrm::api
