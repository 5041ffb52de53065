/*
 * Stands in for a hub so that tests can drive the device interface without hardware and look at
 * what was asked of it. Calls from the code under test end up in counters, recorded commands or a
 * fixed failure, and tests steer the answers through public members. The counters change under one
 * mutex and signal a condition variable, so a test can wait for work done on another thread.
 * FakeHub joins such a device to an accessor, from which it makes handles.
 */
#pragma once
// A hub device without a hub: it owns one hub's state, counts its activations and
// deactivations, and records the port mode commands it is asked to send. Its other
// commands fail. FakeHub adds the accessor that hub discovery keeps for a hub.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "qdrmapi/device/Device.h"
#include "qdrmapi/device/DeviceHandle.h"

namespace qdrm::test {

class FakeDevice : public api::Device {
public:
    struct ModeCommand {
        std::int64_t m_port;
        api::data::SetPortMode m_mode;
    };

    // The default descriptor lets a fixture hold a fake as a plain member without passing
    // arguments.
    explicit FakeDevice(const common::ConnectionDescriptor& descriptor = {common::ConnectionDescriptor::Type::UnitTest,
                                                                          "fake"})
        : Device(descriptor, api::HubType::Local) {}
    // Has to happen here and not in the base class: a deactivation that is still pending would
    // call DoDeactivate, which needs the mutex and condition variable of this class, and those are
    // gone once the base destructor runs.
    ~FakeDevice() override { CancelPendingDeactivation(); }

    // Returns a reference to the state held by the base class, so what a test writes here is what
    // the code under test reads.
    api::data::DeviceData& Data() { return GetDeviceData(); }

    // Connected and ready follow the same flag, which starts as false, so a new fake is neither
    // until a test sets m_connected. WaitForDataReady still returns true at once.
    bool IsConnected() const override { return m_connected.load(); }
    bool IsReady() const override { return m_connected.load(); }
    bool IsShuttingDown() const override { return false; }
    bool IsEverythingParsed() const override { return true; }
    bool WaitForDataReady() const override { return true; }
    std::string GetHardware() const override { return "Fake"; }

    bool Beep(const ErrorText& error, std::int32_t) override { return Fail(error); }
    bool Reboot(const ErrorText& error) override { return Fail(error); }
    bool ClearRebootFlag(const ErrorText& error) override { return Fail(error); }
    bool ClearErrorFlags(const ErrorText& error) override { return Fail(error); }
    bool SetErrorFlags5V(const ErrorText& error, common::data::VoltageFlags) override { return Fail(error); }
    bool SetErrorFlags12V(const ErrorText& error, common::data::VoltageFlags) override { return Fail(error); }
    bool SetErrorFlagsTemperature(const ErrorText& error, common::data::TemperatureFlags) override {
        return Fail(error);
    }
    bool SetModeAllPorts(const ErrorText& error, api::data::SetPortMode) override { return Fail(error); }
    bool SetModeAllPorts(const ErrorText& error, api::data::SanitisedPortMode) override { return Fail(error); }
    bool SetModePort(const ErrorText& error, std::uint64_t port, api::data::SetPortMode mode) override {
        // Recorded before the decision, so refused commands are in the list too. The cast to a
        // signed type keeps a record's port of -1 readable as -1 instead of a huge number.
        m_modeCommands.push_back({static_cast<std::int64_t>(port), mode});
        // The text is written only on refusal and only if the caller passed a string; on success
        // an earlier text stays as it was.
        if (!m_acceptModeCommands && error) *error = "*E12 mode refused";
        return m_acceptModeCommands;
    }
    // Unlike the SetPortMode overload, this one fails and leaves nothing in m_modeCommands.
    bool SetModePort(const ErrorText& error, std::uint64_t, api::data::SanitisedPortMode) override {
        return Fail(error);
    }
    bool ClearLCD(const ErrorText& error) override { return Fail(error); }
    bool SetRemoteControl(const ErrorText& error, std::string_view) override { return Fail(error); }
    bool SetSecurityArmed(const ErrorText& error, bool) override { return Fail(error); }
    bool SetRGBControl(const ErrorText& error, bool, std::int32_t, std::int32_t) override { return Fail(error); }
    bool SetPortRGB(const ErrorText& error, std::uint64_t, std::uint32_t) override { return Fail(error); }
    bool SetPortLED(const ErrorText& error, std::uint64_t, std::uint32_t, std::uint32_t) override {
        return Fail(error);
    }
    bool SetPortAllLED(const ErrorText& error, std::uint64_t, std::uint32_t) override { return Fail(error); }
    bool EnableProfile(const ErrorText& error, std::uint64_t, bool) override { return Fail(error); }
    bool SetPortProfiles(const ErrorText& error, std::uint64_t, const ProfileList&) override { return Fail(error); }
    bool Gate(const ErrorText& error, std::uint64_t, api::data::GateControl) override { return Fail(error); }
    bool AllGates(const ErrorText& error, api::data::GateControl) override { return Fail(error); }
    bool RebootDevice(const ErrorText& error, std::uint64_t) override { return Fail(error); }
    bool RebootDevices(const ErrorText& error) override { return Fail(error); }

    boost::system::error_code GetConnectionErrorCode() const override {
        std::lock_guard lock(m_mutex);
        return m_connectionError;
    }
    // A default-constructed error code means no error, so clearing is the same as setting one.
    void ClearConnectionErrorCode() override { SetConnectionError({}); }
    void SetConnectionErrorProcess(lib::ProcessUsingFileInfo process) override {
        std::lock_guard lock(m_mutex);
        m_errorProcess = std::move(process);
    }
    lib::ProcessUsingFileInfo GetConnectionErrorProcess() const override {
        std::lock_guard lock(m_mutex);
        return m_errorProcess;
    }
    std::vector<EndPointMemoryUsageHub> GetEndPointMemoryUsage(bool) const override { return {}; }
    void DoActivate() override { Count(m_activations); }
    void DoDeactivate() override { Count(m_deactivations); }
    void OnHubPhysicallyRemoved() override { Count(m_removals); }
    void OnHubPhysicallyReconnected(api::LocationID location) override {
        // Stored before the count goes up, so a test woken by m_reconnections reaching its count
        // already finds the new location.
        m_reconnectedAt.store(location);
        Count(m_reconnections);
    }
    api::LocationID GetControlLocationID() const override { return api::InvalidLocationID; }
    api::LocationID GetRootLocationID() const override { return m_root.load(); }

    void SetConnectionError(const boost::system::error_code& error) {
        std::lock_guard lock(m_mutex);
        m_connectionError = error;
    }
    // Waits until `counter` reaches `count`; false when it did not within `limit`.
    bool WaitForCount(const int& counter, int count, std::chrono::milliseconds limit) {
        // The counter must be one of this object's own counters, since m_mutex guards it and Count
        // sends the wake-up. The test is "at least": waiting for 2 when the counter is already 3
        // returns true at once.
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, limit, [&] { return counter >= count; });
    }
    // Takes the lock for a single look at a counter that another thread may be raising; do not
    // call it with m_mutex held.
    int Read(const int& counter) const {
        std::lock_guard lock(m_mutex);
        return counter;
    }

    // Guarded by m_mutex.
    int m_activations = 0;
    int m_deactivations = 0;
    int m_removals = 0;
    int m_reconnections = 0;
    // Atomic and so outside the mutex rule for the counters above.
    std::atomic<api::LocationID> m_reconnectedAt{api::InvalidLocationID};
    // Where the hub's root hub chip sits in the USB tree; nowhere until a test says.
    std::atomic<api::LocationID> m_root{api::InvalidLocationID};
    std::atomic<bool> m_connected{false};
    std::vector<ModeCommand> m_modeCommands;
    // When false, SetModePort refuses with an error text but goes on recording.
    bool m_acceptModeCommands = true;

private:
    // Callers may pass a null error pointer, in which case just the false result tells of the
    // failure.
    static bool Fail(const ErrorText& error) {
        if (error) *error = "Not available on a fake hub";
        return false;
    }
    void Count(int& counter) {
        {
            // The inner block releases the mutex before the notification, so a woken waiter does
            // not run straight into a held lock. All waiters are woken because they may be waiting
            // on different counters.
            std::lock_guard lock(m_mutex);
            ++counter;
        }
        m_changed.notify_all();
    }

    // Mutable so that the const getters can lock it.
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    lib::ProcessUsingFileInfo m_errorProcess;
    boost::system::error_code m_connectionError;
};

// A fake hub with the accessor hub discovery keeps for it; it converts to a new handle.
class FakeHub {
public:
    FakeHub() = default;
    explicit FakeHub(const common::ConnectionDescriptor& descriptor) : m_device(descriptor) {}
    // The accessor holds the address of this object's m_device, so a copied accessor would still
    // point at the device of the original.
    FakeHub(const FakeHub&) = delete;
    FakeHub& operator=(const FakeHub&) = delete;

    // Each call makes a new handle on the same accessor, which must outlive it. The accessor is
    // mutable so that this works on a const hub.
    api::DeviceHandle Handle() const { return api::DeviceHandle(&m_accessor); }
    // Left implicit so that a FakeHub can be passed directly where a DeviceHandle is expected.
    operator api::DeviceHandle() const { return Handle(); }
    FakeDevice* get() { return &m_device; }
    FakeDevice* operator->() { return &m_device; }
    api::data::DeviceData& Data() { return m_device.Data(); }
    std::int32_t HandleCount() const { return m_accessor.m_handleCount.load(); }

    // Must stay declared before m_accessor: members are destroyed in reverse order, so the
    // accessor goes first and never points at a destroyed device.
    FakeDevice m_device;
    mutable api::DeviceAccessor m_accessor{&m_device};
};

}  // namespace qdrm::test
