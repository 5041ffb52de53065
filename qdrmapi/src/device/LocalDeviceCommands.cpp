// A local hub's command line: received lines become reply blocks for their parsers,
// and commands are written one at a time, the others waiting in a queue.
#include <algorithm>
#include <exception>

#include "LinkCallbackScope.h"
#include "qdrmapi/device/CommandLineText.h"
#include "qdrmapi/device/HubErrorCategories.h"
#include "qdrmapi/device/IHubDiscovery.h"
#include "qdrmapi/device/LocalDevice.h"
#include "qdrmlib/Log.h"
#include "qdrmlib/TextEscapes.h"

namespace qdrm::api {

namespace {
constexpr const char* kSection = "api.hub";
constexpr std::int64_t kReplyLimit = 2'000'000'000;  // nanoseconds
constexpr const char* kConfidential = "<confidential>";
}  // namespace

void LocalDevice::OnSerialReceived(std::string_view line) {
    detail::LinkCallbackScope scope;
    if (!GetTransport()) return;
    if (!CheckForFatalError(line)) return;
    const PromptLine prompt = ClassifyPromptLine(line);
    if (prompt == PromptLine::None) {
        m_currentBlock.Add(line);
        return;
    }
    ParseCurrentBlock();
    switch (prompt) {
        case PromptLine::Normal: OnArriveAtPrompt(); break;
        case PromptLine::MainBoot: OnArriveAtBootPrompt(FirmwareType::MainBoard); break;
        case PromptLine::ProxyBoot: OnArriveAtBootPrompt(FirmwareType::ProxyBoard); break;
        case PromptLine::DisplayBoot: OnArriveAtBootPrompt(FirmwareType::DisplayBoard); break;
        case PromptLine::Other:
        case PromptLine::None: break;
    }
}

bool LocalDevice::MayLogBlock() const {
    if (m_confidentialOnLine.load()) return false;
    std::lock_guard lock(m_commandMutex);
    return !(m_currentCommand.m_provider && m_currentCommand.m_provider->IsConfidential());
}

bool LocalDevice::CheckForFatalError(std::string_view line) {
    unsigned number = 0;
    std::string_view message;
    if (!ReadFatalErrorLine(line, number, message)) return true;
    SetStoredConnectionError({static_cast<int>(number), cli::boost_error_category});
    QDRM_LOG_ERROR("[%s] Hub %s emitted FATAL error %u : %s", GetLogName(), m_descriptor.GetSerialNumber().c_str(),
                   number, EscapedString(message).c_str());
    m_currentBlock.Add(line);
    const std::string block = MayLogBlock() ? m_currentBlock.LogText() : kConfidential;
    QDRM_LOG_INFO("[%s] Entire received data before FATAL:\n%s", GetLogName(), block.c_str());
    if (auto discovery = IHubDiscovery::Current()) discovery->DoOnDeadHubChanged(this, true);
    m_currentBlock.Clear();
    ClearCommands();
    // The link stays up: the hub still answers, and the error stays until cleared.
    return false;
}

void LocalDevice::ParseCurrentBlock() {
    if (!GetTransport() || m_currentBlock.Empty()) return;
    std::shared_ptr<parser::IDataProvider> provider;
    {
        std::lock_guard lock(m_commandMutex);
        provider = m_currentCommand.m_provider;
    }
    const bool mayLog = MayLogBlock();
    const auto blockText = [&] { return mayLog ? m_currentBlock.LogText() : std::string(kConfidential); };
    bool inStep = false;
    try {
        if (!provider) {
            QDRM_LOG_DEBUG(kSection, "[%s] LocalDevice::ParseCurrentBlock DISCARD NO HANDLER '%s'", GetLogName(),
                           blockText().c_str());
        } else if (provider->IsLeadingLine(m_currentBlock.First())) {
            QDRM_LOG_DEBUG(kSection, "[%s] CLI response for '%s' :\n%s", GetLogName(),
                           mayLog ? provider->m_command.c_str() : kConfidential, blockText().c_str());
            const bool parsed = provider->Parse(m_currentBlock.ReplyLines());
            if (parsed && provider.get() == m_parserHealth && !m_everythingParsed.exchange(true)) {
                QDRM_LOG_DEBUG(kSection, "[%s] Everything parsed", GetLogName());
                // A hub that is fully read counts as ready in the list of hubs.
                if (auto discovery = IHubDiscovery::Current()) discovery->UpdateAutoDiscoveredDevicesHash();
            }
            // The hub answered what was asked: its next block belongs to the next command.
            inStep = !provider->IsConfidential();
        } else {
            QDRM_LOG_WARN("[%s] OnArriveAtPrompt - reset connection - expected reply to '%s' but received:\n%s",
                          GetLogName(), mayLog ? provider->m_expectedEcho.c_str() : kConfidential, blockText().c_str());
            ResetConnection();
        }
    } catch (const std::exception& e) {
        // A parser's fault must not leave its command outstanding or its block growing.
        QDRM_LOG_ERROR("[%s] Reply to '%s' could not be handled : %s", GetLogName(),
                       provider && mayLog ? provider->m_command.c_str() : "", e.what());
    }
    {
        std::lock_guard lock(m_commandMutex);
        // Another thread may have given up on this command and written a new one meanwhile.
        if (m_currentCommand.m_provider == provider) m_currentCommand = {};
    }
    m_currentBlock.Clear();
    if (inStep) m_confidentialOnLine.store(false);
}

void LocalDevice::OnArriveAtPrompt() {
    QDRM_LOG_DEBUG(kSection, "[%s] OnArriveAtPrompt", GetLogName());
    m_promptMode.store(FirmwareType::None);
    WriteNextQueuedCommand();
    ProcessNeeds();
}

void LocalDevice::WriteNextQueuedCommand() {
    std::lock_guard lock(m_commandMutex);
    if (m_currentCommand.m_provider || m_pendingCommands.empty()) return;
    CommandEchoHandler entry = std::move(m_pendingCommands.front());
    m_pendingCommands.pop_front();
    const auto transport = GetTransport();
    if (!entry.m_provider || !transport) return;
    const bool confidential = entry.m_provider->IsConfidential();
    if (transport->PostCommand(entry.m_provider->m_command, confidential)) {
        if (confidential) m_confidentialOnLine.store(true);
        m_currentCommand = {std::move(entry.m_provider), parser::IDataProvider::Now()};
    } else {
        m_pendingCommands.push_front(std::move(entry));
    }
}

bool LocalDevice::SendCommand(const std::shared_ptr<parser::IDataProvider>& provider, bool priority) {
    if (!provider) return false;
    const auto transport = GetTransport();
    if (m_locked.load() || !transport) return false;
    const bool confidential = provider->IsConfidential();
    if (provider->m_command.empty() || !IsValidCommandText(provider->m_command)) {
        QDRM_LOG_ERROR("[%s] Not sending '%s': a hub command is printable ASCII text", GetLogName(),
                       confidential ? kConfidential : EscapedString(provider->m_command).c_str());
        return false;
    }
    std::lock_guard lock(m_commandMutex);
    const std::int64_t now = parser::IDataProvider::Now();
    if (m_currentCommand.m_provider && now - m_currentCommand.m_sentTime > kReplyLimit) {
        // The reply is given up; should it still come, it meets the command outstanding then.
        QDRM_LOG_DEBUG(kSection, "[%s] No reply to '%s' within 2 s", GetLogName(),
                       m_currentCommand.m_provider->IsConfidential() ? kConfidential
                                                                     : m_currentCommand.m_provider->m_command.c_str());
        m_currentCommand = {};
    }
    const auto queued = std::find_if(m_pendingCommands.begin(), m_pendingCommands.end(),
                                     [&](const CommandEchoHandler& entry) { return entry.m_provider == provider; });
    if (queued != m_pendingCommands.end()) {
        // A silent hub must not make the queue grow: a provider waits there once.
        if (priority && queued != m_pendingCommands.begin()) {
            CommandEchoHandler entry = std::move(*queued);
            m_pendingCommands.erase(queued);
            m_pendingCommands.push_front(std::move(entry));
        }
        return true;
    }
    if (m_currentCommand.m_provider) {
        if (priority)
            m_pendingCommands.push_front({provider, 0});
        else
            m_pendingCommands.push_back({provider, 0});
        return true;
    }
    if (transport->PostCommand(provider->m_command, confidential)) {
        if (confidential) m_confidentialOnLine.store(true);
        m_currentCommand = {provider, now};
        provider->m_lastRequestTime.store(now);
    } else {
        // The link still holds a command it has not written: this one is written after
        // the next prompt, before any other.
        m_pendingCommands.push_front({provider, 0});
    }
    return true;
}

bool LocalDevice::IsCommandOutstanding() const {
    std::lock_guard lock(m_commandMutex);
    return static_cast<bool>(m_currentCommand.m_provider);
}

void LocalDevice::ClearCommands() {
    CommandEchoHandler current;
    std::deque<CommandEchoHandler> pending;
    {
        std::lock_guard lock(m_commandMutex);
        current = std::exchange(m_currentCommand, {});
        pending.swap(m_pendingCommands);
    }
    // The providers may be released here, outside the lock.
}

}  // namespace qdrm::api
