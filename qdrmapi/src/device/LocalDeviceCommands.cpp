// A local hub's command line: received lines become reply blocks for their parsers,
// and commands are written one at a time, the others waiting in a queue.
#include <algorithm>
#include <exception>

#include "LinkCallbackScope.h"
#include "LogSections.h"
#include "qdrmapi/device/CommandLineText.h"
#include "qdrmapi/device/HubErrorCategories.h"
#include "qdrmapi/device/IHubDiscovery.h"
#include "qdrmapi/device/LocalDevice.h"
#include "qdrmapi/device/ReadingChanges.h"
#include "qdrmlib/Log.h"
#include "qdrmlib/LogQuote.h"
#include "qdrmlib/TaskManager.h"
#include "qdrmlib/Utf8Text.h"

namespace qdrm::api {

namespace {

std::int64_t Nanoseconds(std::chrono::nanoseconds duration) { return duration.count(); }
}  // namespace

void LocalDevice::OnSerialReceived(std::string_view line) {
    detail::LinkCallbackScope scope(m_stateSignal);
    if (!GetTransport()) return;
    if (m_currentBlockStale.exchange(false)) m_currentBlock.Clear();
    if (!CheckForFatalError(line)) return;
    const PromptLine prompt = ClassifyPromptLine(line);
    if (prompt == PromptLine::None) {
        const bool overflowed = m_currentBlock.Overflowed();
        m_currentBlock.Add(line);
        if (!overflowed && m_currentBlock.Overflowed())
            QDRM_LOG_WARN("[%s] A reply of more than %zu lines or %zu bytes: it is dropped", GetLogName(),
                          ReplyBlock::kMaxLines, ReplyBlock::kMaxBytes);
        // The block is the serial worker's alone: what waits on the hub learns of it at the
        // prompt that ends it.
        scope.NothingChanged();
        return;
    }
    // Any prompt answers what was written before it.
    m_unansweredSince.store(0);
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
    QDRM_LOG_ERROR("[%s] Hub %s emitted FATAL error %u : %s", GetLogName(),
                   PrintableText(m_descriptor.GetSerialNumber()).c_str(), number,
                   PrintableText(lib::LogQuote(message)).c_str());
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
        if (provider && !m_currentBlock.Overflowed()) DropLinesBeforeEcho(*provider);
        if (m_currentBlock.Overflowed()) {
            QDRM_LOG_DEBUG(kHubSection, "[%s] LocalDevice::ParseCurrentBlock DISCARD OVERSIZED", GetLogName());
        } else if (!provider) {
            QDRM_LOG_DEBUG(kHubSection, "[%s] LocalDevice::ParseCurrentBlock DISCARD NO HANDLER '%s'", GetLogName(),
                           blockText().c_str());
        } else if (provider->IsLeadingLine(m_currentBlock.First())) {
            QDRM_LOG_DEBUG(kHubSection, "[%s] CLI response for '%s' :\n%s", GetLogName(),
                           mayLog ? provider->m_command.c_str() : kConfidential, blockText().c_str());
            const bool parsed = provider->Parse(m_currentBlock.ReplyLines());
            if (EndsRead(*provider, parsed)) {
                const bool first = !m_everythingParsed.exchange(true);
                const bool readAgain = m_rereadPending.exchange(false);
                if (first || readAgain) {
                    QDRM_LOG_DEBUG(kHubSection, "[%s] Everything parsed", GetLogName());
                    // A hub that is fully read counts as ready in the list of hubs; one read
                    // again may have a firmware that another program put on it meanwhile.
                    if (auto discovery = IHubDiscovery::Current()) discovery->UpdateAutoDiscoveredDevicesHash();
                }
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

bool LocalDevice::EndsRead(const parser::IDataProvider& provider, bool parsed) {
    std::lock_guard lock(m_dataHandlersMutex);
    if (!m_parserHealth) return false;
    // A reply ends the read when it parsed, or when its reader no longer holds the read
    // (the hub refused the command, or its replies kept failing).
    if (!parsed && provider.HoldsRead()) return false;
    const auto health = std::find_if(m_dataHandlers.begin(), m_dataHandlers.end(),
                                     [this](const auto& handler) { return handler.get() == m_parserHealth; });
    if (health == m_dataHandlers.end()) return false;
    const auto read = std::next(health);
    const auto found = std::find_if(m_dataHandlers.begin(), read,
                                    [&](const auto& handler) { return handler.get() == &provider; });
    if (found == read) return false;
    // Health is asked last of what an opening reads (again), so every earlier reply has
    // come before it; when health is left out, the last reader before it that holds the
    // read ends the read, or this one, which has just stopped holding it.
    const bool last = found == health || (!m_parserHealth->HoldsRead() &&
                                          std::none_of(std::next(found), health,
                                                       [](const auto& handler) { return handler->HoldsRead(); }));
    if (!last && !m_readEndDue) return false;
    // An earlier reply that failed of what the hub is known by (a garbled identity, a
    // board of no ports, port states) holds the read until it is asked again and reads.
    m_readEndDue = true;
    if (std::any_of(m_dataHandlers.begin(), read, [](const auto& handler) {
            return handler->HoldsRead() && !handler->IsOptional() && !handler->m_parsedOK.load();
        }))
        return false;
    m_readEndDue = false;
    return true;
}

void LocalDevice::DropLinesBeforeEcho(const parser::IDataProvider& provider) {
    const auto& lines = m_currentBlock.Lines();
    if (lines.empty() || provider.IsLeadingLine(lines.front())) return;
    // Lines of a reply given up after 2 s, before this command's echo: the hub did not
    // finish it with a prompt (a reboot that lost its input). Its echo further down
    // means the hub is in step.
    for (std::size_t index = 1; index < lines.size(); ++index) {
        if (!provider.IsLeadingLine(lines[index])) continue;
        QDRM_LOG_DEBUG(kHubSection, "[%s] Dropped %zu lines of an earlier reply", GetLogName(), index);
        m_currentBlock.DropFirst(index);
        return;
    }
}

void LocalDevice::OnArriveAtPrompt() {
    QDRM_LOG_DEBUG(kHubSection, "[%s] OnArriveAtPrompt", GetLogName());
    m_promptMode.store(FirmwareType::None);
    WriteNextQueuedCommand();
    ProcessNeeds();
}

void LocalDevice::WriteNextQueuedCommand() {
    std::lock_guard lock(m_commandMutex);
    GiveUpLateCommandLocked(parser::IDataProvider::Now());
    if (m_currentCommand.m_provider || m_pendingCommands.empty()) return;
    // A bootloader's command left over from a visit to its prompt would be read by
    // another command line.
    std::erase_if(m_pendingCommands, [this](const CommandEchoHandler& entry) {
        if (!entry.m_provider) return true;
        const FirmwareType prompt = entry.m_provider->Prompt();
        return prompt != FirmwareType::None && prompt != m_writingFor;
    });
    // While the hub sits at a bootloader prompt it was sent to, its own commands wait.
    const auto fits = [this](const CommandEchoHandler& entry) { return entry.m_provider->Prompt() == m_writingFor; };
    const auto next = std::find_if(m_pendingCommands.begin(), m_pendingCommands.end(), fits);
    const auto transport = GetTransport();
    if (next == m_pendingCommands.end() || !transport) return;
    if (PostCommandLocked(*transport, next->m_provider, parser::IDataProvider::Now())) m_pendingCommands.erase(next);
}

void LocalDevice::WriteOnlyFor(FirmwareType prompt) {
    const auto transport = GetTransport();
    std::lock_guard lock(m_commandMutex);
    m_writingFor = prompt;
    if (transport && m_currentCommand.m_provider && m_currentCommand.m_provider->Prompt() != prompt)
        TakeBackUnwrittenLocked(*transport);
}

FirmwareType LocalDevice::WritingFor() const {
    std::lock_guard lock(m_commandMutex);
    return m_writingFor;
}

bool LocalDevice::TakeBackUnwrittenLocked(SerialTransport& transport) {
    if (!transport.ClearNextCommand() || !m_currentCommand.m_provider) return false;
    m_currentCommand.m_provider->OnWriteTakenBack();
    std::erase_if(m_pendingCommands,
                  [&](const CommandEchoHandler& entry) { return entry.m_provider == m_currentCommand.m_provider; });
    m_pendingCommands.push_front({std::move(m_currentCommand.m_provider), 0});
    m_currentCommand = {};
    m_stateSignal.Notify();
    return true;
}

bool LocalDevice::PostCommandLocked(SerialTransport& transport, std::shared_ptr<parser::IDataProvider> provider,
                                    std::int64_t now) {
    const bool confidential = provider->IsConfidential();
    if (!transport.PostCommand(provider->m_command, confidential)) return false;
    if (confidential) m_confidentialOnLine.store(true);
    // Numbered under the lock: no line is written between two numbers. A line that
    // changes a held reading makes it due for a read asked after it (a reader's own
    // command changes nothing).
    const std::uint64_t number = m_linesWritten.fetch_add(1) + 1;
    HeldReading own;
    if (!provider->ReadsHeldReading(own))
        if (const HeldReadings changed = ReadingsChangedBy(provider->m_command))
            for (std::size_t reading = 0; reading < kHeldReadings; ++reading)
                if (changed & (1u << reading)) m_changedAt[reading].store(number);
    provider->OnWritten(number);
    std::int64_t answered = 0;
    m_unansweredSince.compare_exchange_strong(answered, now);
    m_currentCommand = {std::move(provider), now};
    // The reply's 2 s start now: the link asks for the engine's timed work anew.
    transport.RequestTick();
    return true;
}

bool LocalDevice::GiveUpLateCommandLocked(std::int64_t now) {
    const auto& provider = m_currentCommand.m_provider;
    if (!provider || now - m_currentCommand.m_sentTime <= Nanoseconds(kReplyLimit)) return false;
    // Should the reply still come, it meets the command outstanding then.
    QDRM_LOG_DEBUG(kHubSection, "[%s] No reply to '%s' within 2 s", GetLogName(),
                   provider->IsConfidential() ? kConfidential : provider->m_command.c_str());
    m_currentCommand = {};
    m_lateReplyGivenUp.store(true);
    m_stateSignal.Notify();
    return true;
}

bool LocalDevice::SendCommand(const std::shared_ptr<parser::IDataProvider>& provider, bool priority) {
    if (!provider) return false;
    const auto transport = GetTransport();
    if (m_locked.load() || !transport) return false;
    if (provider->m_command.empty() || !IsValidCommandText(provider->m_command)) {
        QDRM_LOG_ERROR("[%s] Not sending '%s': a hub command is printable ASCII text", GetLogName(),
                       provider->IsConfidential() ? kConfidential : PrintableText(provider->m_command).c_str());
        return false;
    }
    // A hub that reboots may come back with what it refused before.
    if (IsRebootCommand(provider->m_command)) AskAgainWhatWasRefused();
    std::lock_guard lock(m_commandMutex);
    const FirmwareType prompt = provider->Prompt();
    // A bootloader's command is of use only at its prompt.
    if (prompt != FirmwareType::None && prompt != m_writingFor) return false;
    const std::int64_t now = parser::IDataProvider::Now();
    GiveUpLateCommandLocked(now);
    // A provider waits once, written or queued: a silent hub must not make the queue grow.
    if (m_currentCommand.m_provider == provider) return true;
    const auto queued = std::find_if(m_pendingCommands.begin(), m_pendingCommands.end(),
                                     [&](const CommandEchoHandler& entry) { return entry.m_provider == provider; });
    // The hub's own commands also wait while it sits at a bootloader prompt.
    if (m_currentCommand.m_provider || prompt != m_writingFor) {
        if (queued == m_pendingCommands.end()) {
            if (priority)
                m_pendingCommands.push_front({provider, 0});
            else
                m_pendingCommands.push_back({provider, 0});
        } else if (priority && queued != m_pendingCommands.begin()) {
            CommandEchoHandler entry = std::move(*queued);
            m_pendingCommands.erase(queued);
            m_pendingCommands.push_front(std::move(entry));
        }
        return true;
    }
    // Nothing outstanding (also when a late reply was just given up): written at once,
    // ahead of what still waits in the queue.
    if (queued != m_pendingCommands.end()) m_pendingCommands.erase(queued);
    if (PostCommandLocked(*transport, provider, now)) {
        provider->m_lastRequestTime.store(now);
    } else {
        // The link still holds a command it has not written: this one is written after
        // the next prompt, before any other.
        m_pendingCommands.push_front({provider, 0});
    }
    return true;
}

std::chrono::steady_clock::time_point LocalDevice::CommandGivenUpAt() const {
    std::lock_guard lock(m_commandMutex);
    if (!m_currentCommand.m_provider) return std::chrono::steady_clock::time_point::max();
    const auto due = std::chrono::steady_clock::time_point(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                         std::chrono::nanoseconds(m_currentCommand.m_sentTime))) +
                     kReplyLimit + std::chrono::milliseconds(1);
    // A command past its limit is given up by the next look at it (a wait that looks at
    // it did so at that time): a wait that does not look at it must not wake for it again
    // and again.
    return due > std::chrono::steady_clock::now() ? due : std::chrono::steady_clock::time_point::max();
}

bool LocalDevice::WaitOnHub(const std::function<bool()>& ready, const char* what,
                            std::chrono::nanoseconds limit) const {
    return lib::TaskManager::WaitUntilCondition(m_stateSignal, ready, what, limit,
                                                [this] { return CommandGivenUpAt(); });
}

std::shared_ptr<parser::IDataProvider> LocalDevice::OutstandingCommand() {
    std::lock_guard lock(m_commandMutex);
    GiveUpLateCommandLocked(parser::IDataProvider::Now());
    return m_currentCommand.m_provider;
}

std::chrono::steady_clock::time_point LocalDevice::OnSerialTick(std::chrono::steady_clock::time_point now) {
    const detail::LinkCallbackScope scope(m_stateSignal);
    const auto transport = GetTransport();
    if (!transport) return std::chrono::steady_clock::time_point::max();
    const std::int64_t nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
    const std::int64_t unanswered = m_unansweredSince.load();
    if (unanswered != 0 && nanoseconds - unanswered > Nanoseconds(kUnresponsiveAfter)) {
        OnHubStoppedAnswering();
        return now + std::chrono::seconds(1);
    }
    // A reply given up here or by any other waiter: what waits in the queue goes out,
    // as no prompt may come to write it.
    WriteNextQueuedCommand();
    std::int64_t sent = 0;
    {
        std::lock_guard lock(m_commandMutex);
        sent = m_currentCommand.m_sentTime;
    }
    // Nothing else to write: an empty line brings the hub's prompt, which may have come
    // without its line end (a hub that lost its input while it rebooted) and which lets
    // a bootloader prompt be seen again.
    if (m_lateReplyGivenUp.exchange(false) && sent == 0) RequestPrompt();
    // The poll tick; a late one is not made up for.
    if (m_polling.load() && nanoseconds >= m_nextPoll.load()) {
        m_nextPoll.store(NextPollAfter(nanoseconds));
        DoAutoUpdate();
        std::lock_guard lock(m_commandMutex);
        sent = m_currentCommand.m_sentTime;
        NotePollRoundLocked(nanoseconds);
    }
    // Called again at the next tick, when the outstanding reply is due, or when the hub
    // would count as silent.
    auto next = std::chrono::steady_clock::time_point::max();
    const auto at = [](std::int64_t nanoseconds) {
        return std::chrono::steady_clock::time_point(
            std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::nanoseconds(nanoseconds)));
    };
    if (m_polling.load()) next = std::min(next, at(m_nextPoll.load()));
    if (sent != 0) next = std::min(next, at(sent) + kReplyLimit + std::chrono::milliseconds(1));
    if (const std::int64_t since = m_unansweredSince.load(); since != 0)
        next = std::min(next, at(since) + kUnresponsiveAfter + std::chrono::milliseconds(1));
    return next;
}

void LocalDevice::RequestPrompt() {
    const auto transport = GetTransport();
    if (!transport) return;
    std::int64_t answered = 0;
    m_unansweredSince.compare_exchange_strong(answered, parser::IDataProvider::Now());
    boost::system::error_code ec;
    transport->Write({}, ec);
}

void LocalDevice::ClearCommands() {
    CommandEchoHandler current;
    std::deque<CommandEchoHandler> pending;
    const auto transport = GetTransport();
    {
        std::lock_guard lock(m_commandMutex);
        // A command posted but not written yet goes too: written later, its reply would
        // meet another command.
        if (transport) transport->ClearNextCommand();
        current = std::exchange(m_currentCommand, {});
        pending.swap(m_pendingCommands);
        m_pollRound.clear();
    }
    m_stateSignal.Notify();
    // The providers may be released here, outside the lock.
}

}  // namespace qdrm::api
