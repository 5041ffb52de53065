/*
 * Answers the device interface from values held in memory, with no hardware or connection behind
 * it. The inherited device state decides whether the hub counts as connected, and the inherited
 * identity and board blocks hold what a real hub would have reported. The fake's own members add
 * the opening error, the root location and a few switches. Tests change these through the setters
 * while discovery may be calling from other threads, so the members are atomic or sit behind the
 * mutex. The public counters let a test wait for a removal, a return or an opening and see how
 * often it happened.
 */
#pragma once
// A hub whose answers the test sets: how its opening ends, what its identity and board
// say and where it sits in the USB tree. Its commands all fail.
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "qdrmapi/device/Device.h"
#include "qdrmapi/device/DeviceState.h"

namespace qdrm::test {

class FakeHub : public api::Device {
public:
    // Every descriptor that is not Dynamic makes a Local hub, also one that holds a network
    // endpoint.
    explicit FakeHub(const common::ConnectionDescriptor& descriptor)
        : Device(descriptor, descriptor.GetType() == common::ConnectionDescriptor::Type::Dynamic
                                 ? api::HubType::Dynamic
                                 : api::HubType::Local) {
        // Until a test says otherwise, the hub opens and answers at once.
        m_deviceState->SetDeviceState(common::DeviceConnectionState::Connected);
        auto identity = GetData_id();
        // Both copies start as the descriptor's serial number, which is empty for a hub named by
        // its port alone. A test may change the identity afterwards; m_learntSerial keeps the
        // first value.
        identity->m_serialNumber = m_learntSerial = descriptor.GetSerialNumber();
        identity->m_model = "Velquor8S";
        GetData_bd()->m_portCount = 8;
    }
    // Done here because a base destructor would run after the FakeHub part, with its DoDeactivate,
    // is gone.
    ~FakeHub() override { CancelPendingDeactivation(); }

    // Makes the hub one that stays in its connecting state, or one whose opening failed.
    void StayConnecting() { m_deviceState->SetDeviceState(common::DeviceConnectionState::Connecting); }
    // The device state is left alone: a connected hub with an error still answers IsConnected with
    // true, but IsEverythingParsed with false.
    void SetConnectionError(boost::system::error_code error) {
        std::lock_guard lock(m_mutex);
        m_error = error;
    }
    void SetGroup(const std::string& group) { GetData_id()->m_group = group; }
    void SetRoot(api::LocationID root) { m_root.store(root); }
    // Makes the hub one that, as a real one, forgets its root location when unplugged and
    // on its return opens again and knows only its control location until ReadAgain.
    void ReadAgainOnReturn() { m_readAgainOnReturn.store(true); }
    void ReadAgain(api::LocationID root) {
        // The root goes in before the state, so whoever sees the hub connected again does not find
        // the old root.
        m_root.store(root);
        m_deviceState->SetDeviceState(common::DeviceConnectionState::Connected);
    }
    // A board whose ports 1.. sit at the locations.
    void SetPorts(api::LocationID chip, const std::vector<api::LocationID>& ports) {
        auto board = GetData_bd();
        api::data::bd::Node node;
        node.m_type = api::data::bd::NodeType::Hub;
        node.m_locationID2 = chip;
        for (std::size_t i = 0; i < ports.size(); ++i) {
            api::data::bd::Node port;
            port.m_type = api::data::bd::NodeType::Port;
            port.m_id = static_cast<std::int32_t>(i + 1);
            port.m_locationID2 = ports[i];
            node.m_ports.push_back(port);
        }
        // Replaces the nodes of an earlier call. Ports {0x30131000, 0x30132000} become ids 1 and 2
        // under the one hub node, and the count drops from the constructor's 8 to 2.
        board->m_nodes = {node};
        board->m_portCount = ports.size();
        board->m_valid = true;
    }

    bool IsConnected() const override { return GetDeviceState() == common::DeviceConnectionState::Connected; }
    bool IsReady() const override { return IsConnected(); }
    bool IsShuttingDown() const override { return m_shutdown.load(); }
    bool IsEverythingParsed() const override { return IsConnected() && !GetConnectionErrorCode(); }
    // Does not block: a hub that is still connecting gives false at once.
    bool WaitForDataReady() const override { return IsEverythingParsed(); }
    bool IsReadUnderway() const override { return m_reading.load(); }
    std::string GetFirmwareVersion(api::FirmwareType) const override { return "1.0.0"; }
    std::string GetHardware() const override { return "Velquor8S"; }
    // Nothing in this class takes the flag back, so a hub that was shut down stays so.
    void Shutdown() override { m_shutdown.store(true); }

    boost::system::error_code GetConnectionErrorCode() const override {
        std::lock_guard lock(m_mutex);
        return m_error;
    }
    // SetConnectionError takes m_mutex itself, which is not recursive, so this must not be called
    // with the mutex held. The process stored beside the error stays.
    void ClearConnectionErrorCode() override { SetConnectionError({}); }
    void SetConnectionErrorProcess(lib::ProcessUsingFileInfo process) override {
        std::lock_guard lock(m_mutex);
        m_process = std::move(process);
    }
    lib::ProcessUsingFileInfo GetConnectionErrorProcess() const override {
        std::lock_guard lock(m_mutex);
        return m_process;
    }
    std::vector<EndPointMemoryUsageHub> GetEndPointMemoryUsage(bool) const override { return {}; }
    // Counts openings and is not lowered by DoDeactivate, so tests compare the value before and
    // after a step.
    void DoActivate() override { ++m_activations; }
    void DoDeactivate() override {}
    void OnHubPhysicallyRemoved() override {
        // The root is dropped before the count rises, so a test that waited for the count finds
        // the root already gone.
        if (m_readAgainOnReturn.load()) m_root.store(api::InvalidLocationID);
        ++m_removals;
    }
    void OnHubPhysicallyReconnected(api::LocationID control) override {
        if (m_readAgainOnReturn.load()) {
            // From here until ReadAgain the root reads as the control location and IsConnected is
            // false. As with a removal, the count comes last.
            m_root.store(control);
            m_deviceState->SetDeviceState(common::DeviceConnectionState::Connecting);
        }
        ++m_reconnections;
    }
    api::LocationID GetControlLocationID() const override { return api::InvalidLocationID; }
    api::LocationID GetRootLocationID() const override { return m_root.load(); }
    std::uint64_t GetCloudStorageHash() override { return m_cloudHash.load(); }

    // The commands ignore their other arguments and change nothing in the fake; the outcome comes
    // from Fail alone.
    bool Beep(const ErrorText& e, std::int32_t) override { return Fail(e); }
    bool Reboot(const ErrorText& e) override { return Fail(e); }
    bool ClearRebootFlag(const ErrorText& e) override { return Fail(e); }
    bool ClearErrorFlags(const ErrorText& e) override { return Fail(e); }
    bool SetErrorFlags5V(const ErrorText& e, common::data::VoltageFlags) override { return Fail(e); }
    bool SetErrorFlags12V(const ErrorText& e, common::data::VoltageFlags) override { return Fail(e); }
    bool SetErrorFlagsTemperature(const ErrorText& e, common::data::TemperatureFlags) override { return Fail(e); }
    bool SetModeAllPorts(const ErrorText& e, api::data::SetPortMode) override { return Fail(e); }
    bool SetModeAllPorts(const ErrorText& e, api::data::SanitisedPortMode) override { return Fail(e); }
    bool SetModePort(const ErrorText& e, std::uint64_t, api::data::SetPortMode) override { return Fail(e); }
    bool SetModePort(const ErrorText& e, std::uint64_t, api::data::SanitisedPortMode) override { return Fail(e); }
    bool ClearLCD(const ErrorText& e) override { return Fail(e); }
    bool SetRemoteControl(const ErrorText& e, std::string_view) override { return Fail(e); }
    bool SetSecurityArmed(const ErrorText& e, bool) override { return Fail(e); }
    bool SetRGBControl(const ErrorText& e, bool, std::int32_t, std::int32_t) override { return Fail(e); }
    bool SetPortRGB(const ErrorText& e, std::uint64_t, std::uint32_t) override { return Fail(e); }
    bool SetPortLED(const ErrorText& e, std::uint64_t, std::uint32_t, std::uint32_t) override { return Fail(e); }
    bool SetPortAllLED(const ErrorText& e, std::uint64_t, std::uint32_t) override { return Fail(e); }
    bool EnableProfile(const ErrorText& e, std::uint64_t, bool) override { return Fail(e); }
    bool SetPortProfiles(const ErrorText& e, std::uint64_t, const ProfileList&) override { return Fail(e); }
    bool Gate(const ErrorText& e, std::uint64_t, api::data::GateControl) override { return Fail(e); }
    bool AllGates(const ErrorText& e, api::data::GateControl) override { return Fail(e); }
    bool RebootDevice(const ErrorText& e, std::uint64_t) override { return Fail(e); }
    bool RebootDevices(const ErrorText& e) override { return Fail(e); }

    // What the cloud inventory takes for the hub's state.
    std::atomic<std::uint64_t> m_cloudHash{1};
    // Whether the hub is being read (again), its records half filled.
    std::atomic<bool> m_reading{false};
    std::atomic<int> m_removals{0};
    // How often the hub was opened (its first handle taken).
    std::atomic<int> m_activations{0};
    std::atomic<int> m_reconnections{0};
    std::string m_learntSerial;

private:
    static bool Fail(const ErrorText& error) {
        // The text is optional: a caller that gives no place for it still gets false.
        if (error) *error = "Not available in this test";
        return false;
    }

    // Guards m_error and m_process; mutable because the const getters lock it too.
    mutable std::mutex m_mutex;
    boost::system::error_code m_error;
    lib::ProcessUsingFileInfo m_process;
    std::atomic<bool> m_shutdown{false};
    std::atomic<api::LocationID> m_root{api::InvalidLocationID};
    std::atomic<bool> m_readAgainOnReturn{false};
};

}  // namespace qdrm::test
