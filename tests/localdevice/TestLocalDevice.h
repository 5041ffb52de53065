#pragma once
// A local hub for tests: the engine as it is, with a window into its queue and pauses.
// The hub's typed commands fail here, except Reboot, which asks the hub to reboot
// without waiting (as a hub at an unasked bootloader prompt needs). Unless made with
// its reply parsers, Init opens the link alone, so that tests of the engine see only
// the commands they send.
#include <atomic>
#include <memory>
#include <mutex>
#include <string_view>
#include <string>
#include <vector>

#include "qdrmapi/device/LocalDevice.h"
#include "qdrmapi/parsers/ParserCustomCommand.h"

namespace qdrm::test {

class TestLocalDevice : public api::LocalDevice {
public:
    enum class Parsers { None, Registered };

    explicit TestLocalDevice(const common::ConnectionDescriptor& descriptor,
                             const api::SerialTransportTiming& timing = api::SerialTransportTiming(),
                             Parsers parsers = Parsers::None)
        : LocalDevice(descriptor, timing), m_parsers(parsers) {}
    // The link's worker may call this object's overrides until Shutdown has stopped it.
    ~TestLocalDevice() override {
        CancelPendingDeactivation();
        Shutdown();
    }

    void Init() override {
        if (m_parsers == Parsers::Registered)
            LocalDevice::Init();
        else
            MakeConnection();
    }

    bool Beep(const ErrorText& error, std::int32_t) override { return Fail(error); }
    bool Reboot(const ErrorText&) override {
        // Typed at the main bootloader's prompt, it is echoed there.
        class RebootCommand : public api::parser::ParserCustomCommand {
        public:
            using ParserCustomCommand::ParserCustomCommand;
            bool IsLeadingLine(std::string_view line) const override { return line.ends_with(">> reboot"); }
        };
        ++m_reboots;
        return SendCommand(std::make_shared<RebootCommand>(*this, "reboot"), true);
    }
    bool ClearRebootFlag(const ErrorText& error) override { return Fail(error); }
    bool ClearErrorFlags(const ErrorText& error) override { return Fail(error); }
    bool SetErrorFlags5V(const ErrorText& error, common::data::VoltageFlags) override { return Fail(error); }
    bool SetErrorFlags12V(const ErrorText& error, common::data::VoltageFlags) override { return Fail(error); }
    bool SetErrorFlagsTemperature(const ErrorText& error, common::data::TemperatureFlags) override {
        return Fail(error);
    }
    bool SetModeAllPorts(const ErrorText& error, api::data::SetPortMode) override { return Fail(error); }
    bool SetModeAllPorts(const ErrorText& error, api::data::SanitisedPortMode) override { return Fail(error); }
    bool SetModePort(const ErrorText& error, std::uint64_t, api::data::SetPortMode) override { return Fail(error); }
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
    std::vector<EndPointMemoryUsageHub> GetEndPointMemoryUsage(bool) const override { return {}; }

    // The commands waiting to be written, front first.
    std::vector<std::string> PendingCommandTexts() const {
        std::lock_guard lock(m_commandMutex);
        std::vector<std::string> texts;
        for (const auto& entry : m_pendingCommands) texts.push_back(entry.m_provider->m_command);
        return texts;
    }
    std::shared_ptr<api::parser::IDataProvider> CurrentCommand() const {
        std::lock_guard lock(m_commandMutex);
        return m_currentCommand.m_provider;
    }
    std::shared_ptr<api::SerialTransport> Transport() const { return GetTransport(); }
    void SetIdParser(api::parser::IDataProvider* parser) { m_parserId = parser; }
    void SetHealthParser(api::parser::IDataProvider* parser) { m_parserHealth = parser; }
    api::FirmwareType PromptMode() const { return m_promptMode.load(); }
    int Pauses() const { return m_blockAutoUpdates.load(); }
    bool IsPolling() {
        std::lock_guard lock(m_timersMutex);
        return m_autoUpdateTimer != nullptr;
    }

    // The registered parser whose command is `command`, or null.
    template <typename P>
    P* Parser(std::string_view command) {
        std::lock_guard lock(m_dataHandlersMutex);
        for (const auto& provider : m_dataHandlers)
            if (provider->m_command == command) return dynamic_cast<P*>(provider.get());
        return nullptr;
    }

    std::atomic<int> m_reboots{0};

private:
    const Parsers m_parsers;

    static bool Fail(const ErrorText& error) {
        if (error) *error = "Not available in this test";
        return false;
    }
};

}  // namespace qdrm::test
