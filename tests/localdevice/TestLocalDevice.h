#pragma once
// A local hub for tests: the engine as it is, with a window into its queue and pauses.
// Unless made with its reply parsers, Init opens the link alone, so that tests of the
// engine see only the commands they send.
#include <algorithm>
#include <atomic>
#include <functional>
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

    // Counts the reboots the engine asks for.
    bool Reboot(const ErrorText& error) override {
        ++m_reboots;
        return LocalDevice::Reboot(error);
    }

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
    // The hub has answered (with a prompt) everything written to it.
    bool IsAnswered() const { return m_unansweredSince.load() == 0; }
    int Pauses() const { return m_blockAutoUpdates.load(); }
    bool IsPolling() const { return m_polling.load(); }

    // The registered parser whose command is `command`, or null.
    template <typename P>
    P* Parser(std::string_view command) {
        std::lock_guard lock(m_dataHandlersMutex);
        for (const auto& provider : m_dataHandlers)
            if (provider->m_command == command) return dynamic_cast<P*>(provider.get());
        return nullptr;
    }

    // Whether the link has handed `line` to the hub's command line (a reply line, an echo)
    // among the last lines it handed over.
    bool HasReceived(std::string_view line) const {
        std::lock_guard lock(m_windowMutex);
        return std::find(m_received.begin(), m_received.end(), line) != m_received.end();
    }
    void OnSerialReceived(std::string_view line) override {
        {
            std::lock_guard lock(m_windowMutex);
            // A hub polled for minutes hands over thousands: the older half goes.
            if (m_received.size() >= kMostReceived)
                m_received.erase(m_received.begin(), m_received.begin() + static_cast<long>(kMostReceived / 2));
            m_received.emplace_back(line);
        }
        LocalDevice::OnSerialReceived(line);
    }
    // `act` runs on the link's worker each time the link comes up, once the hub has taken
    // the link: before the worker reads anything the hub says on it.
    void OnEachConnection(std::function<void()> act) {
        std::lock_guard lock(m_windowMutex);
        m_onConnected = std::move(act);
    }
    void OnSerialConnected() override {
        LocalDevice::OnSerialConnected();
        std::function<void()> act;
        {
            std::lock_guard lock(m_windowMutex);
            act = m_onConnected;
        }
        if (act) act();
    }

    std::atomic<int> m_reboots{0};

private:
    const Parsers m_parsers;
    static constexpr std::size_t kMostReceived = 4096;
    mutable std::mutex m_windowMutex;
    std::vector<std::string> m_received;
    std::function<void()> m_onConnected;
};

}  // namespace qdrm::test
