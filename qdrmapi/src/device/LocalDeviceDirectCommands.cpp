// Commands run for callers that wait for the hub's answer: free text, JSON replies,
// protected commands, and the display board's identity.
#include <mutex>
#include <optional>
#include <thread>

#include "LogSections.h"
#include "qdrmapi/core/EncryptCommand.h"
#include "qdrmapi/device/BlockAutoUpdates.h"
#include "qdrmapi/device/ClientTurn.h"
#include "qdrmapi/device/CommandLineText.h"
#include "qdrmapi/device/ICoreStatus.h"
#include "qdrmapi/device/LocalDevice.h"
#include "qdrmapi/device/ReadingChanges.h"
#include "qdrmapi/parsers/ParserCustomCommand.h"
#include "qdrmapi/parsers/Parser_id.h"
#include "qdrmlib/ClientWork.h"
#include "qdrmlib/Log.h"
#include "qdrmlib/TaskManager.h"
#include "qdrmlib/TextEscapes.h"
#include "qdrmlib/TimerManager.h"
#include "qdrmlib/Utf8Text.h"
#include "qdrmlib/json/JsonFile.h"
#include "qdrmlib/json/RapidJson.h"

namespace qdrm::api {

namespace {

// Notifies the signal as the scope ends.
struct NotifyOnExit {
    const lib::WaitSignal& m_signal;
    ~NotifyOnExit() { m_signal.Notify(); }
};

constexpr std::chrono::seconds kReplyWait{2};
constexpr std::chrono::seconds kDisplayWait{5};
constexpr std::chrono::milliseconds kModeRereadPerPort{10};
constexpr std::string_view kReplyEnd = ">> ###";

void SetError(const Device::ErrorText& error, std::string text) {
    if (error) *error = std::move(text);
}

// What the completion hands to the waiting caller: it may arrive after the caller
// gave up, so both share it.
struct CommandOutcome {
    std::mutex m_mutex;
    std::vector<std::string> m_lines;
    std::atomic<bool> m_done{false};
};

}  // namespace

bool LocalDevice::SendCommandWaitResult(const std::string& command, const ReplyLines& lines, const ErrorText& error,
                                        bool priority, std::chrono::milliseconds timeout) {
    return RunCommandWaitResult(command, lines, error, priority, timeout, false) == LineOutcome::Answered;
}

bool LocalDevice::SendCommandWaitResult(const std::string& command, const ErrorText& error, bool priority,
                                        std::chrono::milliseconds timeout) {
    return RunCommandWaitResult(command, nullptr, error, priority, timeout, false) == LineOutcome::Answered;
}

LineOutcome LocalDevice::SendCommandWaitOutcome(const std::string& command, const ReplyLines& lines,
                                                const ErrorText& error, bool priority,
                                                std::chrono::milliseconds timeout) {
    return RunCommandWaitResult(command, lines, error, priority, timeout, false);
}

bool LocalDevice::LinkDown() const {
    const auto transport = GetTransport();
    return !transport || !transport->IsReady();
}

bool LocalDevice::WaitForTreeVerdict(std::uint64_t departures) {
    // A port the service handed to its own updater is no fall the tree must explain.
    if (const auto transport = GetTransport(); transport && transport->IsHandedToUpdater())
        return m_departures.load() != departures;
    const auto now = std::chrono::steady_clock::now();
    // The first line to find the link gone starts the spell; later ones wait what is left
    // of it. The stamp is read once: a link back meanwhile clears it under the line.
    const std::int64_t stamp = now.time_since_epoch().count();
    std::int64_t lost = 0;
    if (m_linkLostAt.compare_exchange_strong(lost, stamp)) lost = stamp;
    const auto until = std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(lost)) +
                       std::chrono::duration_cast<std::chrono::steady_clock::duration>(kTreeVerdictWait);
    // A hub the tree counts gone already has its verdict.
    if (until > now && !m_removedFromUSBTree.load())
        WaitOnHub(
            [&] {
                return m_departures.load() != departures || m_removedFromUSBTree.load() || !LinkDown() ||
                       lib::ClientWork::Abandoned();
            },
            "the USB tree to say whether the hub left", until - now);
    // The spell ends with the link back or the hub gone: the next fall waits anew.
    const bool left = m_departures.load() != departures;
    if (left || !LinkDown()) m_linkLostAt.store(0);
    return left;
}

std::optional<LineOutcome> LocalDevice::RequestCut(std::uint64_t departures, const ErrorText& error) {
    // The work of a client that left, or of any client once the service stops, sends
    // nothing more: it ends between two lines.
    if (lib::ClientWork::Abandoned()) {
        SetError(error, lib::TaskManager::IsShuttingDown() ? "The service is stopping" : "The client left");
        return LineOutcome::Failed;
    }
    HubChange change = ChangeDuringRequest();
    // A link that dropped may be the hub leaving the USB tree, which the tree tells later.
    if (change == HubChange::Restarted && LinkDown()) {
        WaitForTreeVerdict(departures);
        change = ChangeDuringRequest();
    }
    // What is left of the request was meant for the hub as it was.
    if (change == HubChange::LeftTree || m_departures.load() != departures) {
        SetError(error, kHubLeftDuringRequest);
        return LineOutcome::NotRun;
    }
    if (change == HubChange::Restarted) {
        SetError(error, kHubRestartedDuringRequest);
        return LineOutcome::NotRun;
    }
    return std::nullopt;
}

LocalDevice::CommandLineHold LocalDevice::LockCommandLine() {
    std::unique_lock serial(m_customCommandMutex, std::defer_lock);
    // A holder that runs its command soon lets go: it is waited for with the turn. Its
    // release, and its giving of its turn, notify (after the change, on the signal this
    // waits on), and the wait looks at both after taking the signal's mark.
    m_commandLineSignal.WaitUntil([&] { return serial.try_lock() || m_commandLineOffTurn.load(); },
                                  std::chrono::steady_clock::time_point::max());
    if (!serial.owns_lock()) {
        // One that waits for its turn may wait for this very one: the turn goes to
        // others meanwhile, and is waited for again with the command line held.
        {
            const lib::ClientWork::TurnAside aside;
            serial.lock();
            m_commandLineOffTurn.store(true);
            // Those that looked while this one waited for the line wait for it now: they go
            // aside too, or this one's turn could wait for theirs.
            m_commandLineSignal.Notify();
        }
        m_commandLineOffTurn.store(false);
    }
    return CommandLineHold(std::move(serial), m_commandLineSignal);
}

void LocalDevice::GiveTurnHoldingCommandLine() {
    m_commandLineOffTurn.store(true);
    m_commandLineSignal.Notify();
    lib::ClientWork::GiveTurn();
    m_commandLineOffTurn.store(false);
}

LineOutcome LocalDevice::RunCommandWaitResult(const std::string& command, const ReplyLines& lines,
                                              const ErrorText& error, bool priority, std::chrono::milliseconds timeout,
                                              bool confidential) {
    AssertMayWait("A waited hub command");
    const char* shown = confidential ? kConfidential : command.c_str();
    // The hub's departures from the USB tree as the line begins: one before it is sent
    // means it is not sent, one after it is what becomes of a line never answered.
    const std::uint64_t departures = m_departures.load();
    const auto cut = [&] { return RequestCut(departures, error); };
    if (m_locked.load()) {
        SetError(error, "Hub is locked");
        return LineOutcome::Failed;
    }
    if (const auto ended = cut()) return *ended;
    // Text from clients reaches the hub as exactly one command, and never one that
    // would take the hub's command line away from the engine.
    if (command.empty() || !IsValidCommandText(command)) {
        SetError(error, "A hub command is printable ASCII text");
        return LineOutcome::Failed;
    }
    if (IsRefusedCommand(command)) {
        SetError(error, "This command is not compatible with the API");
        return LineOutcome::Failed;
    }
    // A link that went may be the hub leaving the USB tree, which the tree tells later;
    // one that comes back meanwhile takes the line.
    const bool dataReady = WaitForDataReady();
    if (LinkDown()) WaitForTreeVerdict(departures);
    if (const auto ended = cut()) return *ended;
    if (!dataReady) {
        SetError(error, "The API is not ready");
        return LineOutcome::Failed;
    }
    if (LinkDown()) {
        QDRM_LOG_WARN("[%s] SendCommandWaitResult - comms not ready", GetLogName());
        SetError(error, "The hub is not ready");
        return LineOutcome::Failed;
    }
    m_linkLostAt.store(0);
    QDRM_LOG_DEBUG(kHubSection, "[%s] SendCommandWaitResult '%s'", GetLogName(), shown);
    // The polls' turn before the command line: a line of a script or batch that has its
    // own waits for nothing.
    const ClientTurn turn(*this);
    const auto serial = LockCommandLine();
    // Its client (or the hub) may have left while another request held the command line.
    if (const auto ended = cut()) return *ended;
    BlockAutoUpdates pause(*this, "CustomCommand");

    bool waiting = false;
    const bool free = WaitOnHub(
        [&] {
            // A hub that leaves meanwhile is sent nothing of this line: waited for no longer.
            if (!IsCommandOutstanding() || m_departures.load() != departures) return true;
            if (!waiting) QDRM_LOG_DEBUG(kHubSection, "[%s] SendCommandWaitResult WAITING to run '%s'", GetLogName(), shown);
            waiting = true;
            return false;
        },
        "command to complete", timeout);
    if (const auto ended = cut()) return *ended;
    if (!free) {
        QDRM_LOG_WARN("[%s] SendCommandWaitResult - pending command queue did not become available", GetLogName());
        SetError(error, "Command queue is busy");
        return LineOutcome::Failed;
    }

    auto outcome = std::make_shared<CommandOutcome>();
    const std::string logName = GetLogName();
    auto parser = std::make_shared<parser::ParserCustomCommand>(
        *this, command.c_str(), [outcome, logName, confidential, shownCommand = std::string(shown)](
                                    const std::vector<std::string>& reply) {
            if (!lib::TaskManager::IsShuttingDown())
                QDRM_LOG_DEBUG(kHubSection, "[%s] SendCommandWaitResult '%s' finished : %s", logName.c_str(),
                               shownCommand.c_str(),
                               confidential ? kConfidential
                               : reply.empty() ? "<empty>"
                                               : PrintableText(reply.front()).c_str());
            {
                std::lock_guard lock(outcome->m_mutex);
                outcome->m_lines = reply;
            }
            outcome->m_done.store(true);
        });
    if (confidential) parser->MarkConfidential();
    // A restart counted from here on is one the line may have met.
    const std::uint64_t restarts = m_restarts.load();
    if (!SendCommand(parser, priority)) {
        // Its link went, maybe as the hub left the USB tree.
        if (LinkDown()) WaitForTreeVerdict(departures);
        if (const auto ended = cut()) return *ended;
        SetError(error, "The hub is not ready");
        return LineOutcome::Failed;
    }
    parser->m_lastRequestTime.store(parser::IDataProvider::Now());

    // A hub that leaves the USB tree gives no answer after it: waited for no longer. Nor
    // is one whose link went (or went and came back), which may be the hub leaving.
    const auto left = [&] { return m_departures.load() != departures; };
    const auto fell = [&] { return m_restarts.load() != restarts; };
    WaitOnHub(
        [&] {
            return parser->m_finished.load() || parser->m_commandFailed.load() || left() || LinkDown() || fell();
        },
        "command to complete", kReplyWait);
    const bool answered = parser->m_finished.load() || parser->m_commandFailed.load();
    // A hub still there whose reply did not come in time: the request answers without it.
    if (!answered && !left() && !LinkDown() && !fell())
        QDRM_LOG_DEBUG(kHubSection, "[%s] SendCommandWaitResult '%s': no reply within %lld s", GetLogName(), shown,
                       static_cast<long long>(kReplyWait.count()));
    // A reboot drops the link, also of a hub that stays in the USB tree.
    const bool rebooted = !answered && IsRebootCommand(command) && (left() || LinkDown() || fell());
    if (!answered && !rebooted && !left() && LinkDown()) WaitForTreeVerdict(departures);
    const bool failed = parser->m_commandFailed.load();
    if (failed && error) *error = parser->GetErrorText();
    const bool done = outcome->m_done.load();
    std::vector<std::string> reply;
    if (done) {
        std::lock_guard lock(outcome->m_mutex);
        reply = outcome->m_lines;
    }
    const auto joined = [&reply] {
        std::string text;
        for (const std::string& line : reply) {
            if (!text.empty()) text += '\n';
            text += line;
        }
        return text;
    };
    QDRM_LOG_DEBUG(kHubSection, "[%s] SendCommandWaitResult: Finished with '%s' - error = %s", GetLogName(),
                   confidential ? kConfidential : PrintableText(joined()).c_str(),
                   !failed ? "false" : (error && !error->empty()) ? PrintableText(*error).c_str() : "true");

    // What the line changed on the hub is read again before its answer (or its batch's).
    NoteChangesOf(command, answered);
    if (!done && !failed && (rebooted || left())) {
        // A reboot drops the hub's link and takes it out of the USB tree: it did what was
        // asked. Any other line may have run or not.
        if (IsRebootCommand(command)) {
            if (lines) lines->clear();
            // The hub restarts: no later line of a request is sent to it.
            CountRestart();
            return LineOutcome::Answered;
        }
        SetError(error, kUnknownAsHubLeft);
        return LineOutcome::Unknown;
    }
    // The hub got the line and its link dropped before it answered: it may have run.
    if (!done && !failed && fell()) {
        SetError(error, kUnknownAsLinkDropped);
        return LineOutcome::Unknown;
    }
    // A reboot the hub never answered, its link up and the hub in the USB tree (a hub that
    // restarts where it stands): it may be restarting, so no later line of the request is
    // sent to it, as after one that succeeded.
    if (!done && !failed && IsRebootCommand(command)) {
        CountRestart();
        SetError(error, kUnknownAsRebootUnanswered);
        return LineOutcome::Unknown;
    }
    if (!done || failed) return LineOutcome::Failed;
    // A reboot the hub answered restarts it all the same.
    if (IsRebootCommand(command)) CountRestart();
    if (lines) *lines = std::move(reply);
    return LineOutcome::Answered;
}

std::chrono::milliseconds LocalDevice::ModeSwitchTime() const {
    return kModeRereadPerPort * static_cast<std::int64_t>(GetPortCount());
}

void LocalDevice::NoteChangesOf(const std::string& command, bool answered) {
    const HeldReadings changed = ReadingsChangedBy(command);
    if (changed == 0) return;
    // A reset gives the hub its default settings: a setting it listed before may be gone,
    // so the list a whole settings reply must hold starts again, as in a new session.
    if (FirstWordOf(command) == "settings_reset")
        for (const auto& settings : GetParsers({&LocalDevice::m_parserSettings})) settings->OnSessionStart();
    // A mode line: nothing reads the ports' state before the hub has had time to switch.
    if (changed != kEveryHeldReading && (changed & BitOf(HeldReading::PortStates)))
        for (const auto& state : GetParsers({&LocalDevice::m_parserState})) state->RequestAgainAfter(ModeSwitchTime());
    // A line the hub did not answer in time may still be running there: its caller is not
    // held for it any longer, and what it changes awaits the next read (asked at the next
    // poll, after the batch the line belongs to), as it does from its writing on.
    ReadBackAtEnd* batch = ReadBackAtEnd::Of(*this);
    if (batch)
        batch->Note(changed, answered);
    else if (answered)
        ReadBack(changed);
}

void LocalDevice::ReadBack(HeldReadings changed) {
    // A reboot: the hub restarts, and is read again once it is back.
    if (changed == 0 || changed == kEveryHeldReading) return;
    AssertMayWait("Reading back what a line changed");
    for (std::size_t index = 0; index < kHeldReadings; ++index) {
        if ((changed & (1u << index)) == 0) continue;
        const auto reading = static_cast<HeldReading>(index);
        std::shared_ptr<parser::IDataProvider> reader;
        {
            std::lock_guard lock(m_dataHandlersMutex);
            if (parser::IDataProvider* found = ReaderOfLocked(reading)) reader = found->shared_from_this();
        }
        // Nothing to read for a reading the hub refuses, sets aside or has read already.
        const auto settled = [&] {
            return !reader->AwaitsRead() || !reader->IsAsked() || reader->IsSetAside() || LinkDown() ||
                   lib::ClientWork::Abandoned() || ICoreStatus::IsCoreShuttingDown();
        };
        if (!reader || settled()) continue;
        // Asked no sooner than the reader may be (the ports' state once the hub switched).
        const std::int64_t wait = reader->m_notBefore.load() - parser::IDataProvider::Now();
        if (wait > 0 && WaitOnHub(settled, "the hub to take a change", std::min(std::chrono::nanoseconds(wait),
                                                                               std::chrono::nanoseconds(kReplyLimit))))
            continue;
        reader->MakeRequest(false, true);
        if (!WaitOnHub(settled, "a changed reading to be read again", kReplyLimit))
            QDRM_LOG_DEBUG(kHubSection, "[%s] '%s' was not read again after a change: asked at the next poll",
                           GetLogName(), reader->m_command.c_str());
    }
}

namespace {
// The batches that read back at their end, innermost first, of the requests this thread runs.
thread_local LocalDevice::ReadBackAtEnd* tls_readBackAtEnd = nullptr;
}  // namespace

LocalDevice::ReadBackAtEnd::ReadBackAtEnd(LocalDevice& hub) : m_hub(hub), m_outer(tls_readBackAtEnd) {
    tls_readBackAtEnd = this;
}

void LocalDevice::ReadBackAtEnd::Note(HeldReadings changed, bool readBack) {
    if (readBack) m_changed |= changed;
    // A reboot's readings are read once the hub is back (ReadBack), whatever the batch does.
    if (changed == kEveryHeldReading) return;
    for (std::size_t index = 0; index < kHeldReadings; ++index)
        if ((changed & ~m_held & (1u << index)) != 0) m_hub.m_heldByBatches[index].fetch_add(1);
    m_held |= changed;
}

LocalDevice::ReadBackAtEnd::~ReadBackAtEnd() {
    tls_readBackAtEnd = m_outer;
    // An outer batch of the same hub reads back at its own end, and holds what this one held.
    ReadBackAtEnd* outer = Of(m_hub);
    if (outer) {
        outer->Note(m_held, false);
        outer->Note(m_changed);
    }
    for (std::size_t index = 0; index < kHeldReadings; ++index)
        if ((m_held & (1u << index)) != 0) m_hub.m_heldByBatches[index].fetch_sub(1);
    if (outer) return;
    try {
        m_hub.ReadBack(m_changed);
    } catch (const std::exception& e) {
        QDRM_LOG_ERROR("[%s] Reading back what a batch changed failed: %s", m_hub.GetLogName(), e.what());
    }
}

LocalDevice::ReadBackAtEnd* LocalDevice::ReadBackAtEnd::Of(const LocalDevice& hub) {
    for (ReadBackAtEnd* batch = tls_readBackAtEnd; batch; batch = batch->m_outer)
        if (&batch->m_hub == &hub) return batch;
    return nullptr;
}

bool LocalDevice::SendCommandWaitJSONResult(const std::string& command, rapidjson::Document& reply,
                                            const ErrorText& error, bool priority, std::chrono::milliseconds timeout) {
    return RunCommandWaitJSONResult(command, reply, error, priority, timeout, false);
}

bool LocalDevice::RunCommandWaitJSONResult(const std::string& command, rapidjson::Document& reply,
                                           const ErrorText& error, bool priority, std::chrono::milliseconds timeout,
                                           bool confidential) {
    const auto lines = std::make_shared<std::vector<std::string>>();
    if (RunCommandWaitResult(command, lines, error, priority, timeout, confidential) != LineOutcome::Answered ||
        lines->empty())
        return false;
    std::string text;
    for (const std::string& line : *lines) {
        if (!text.empty()) text += '\n';
        text += line;
    }
    rapidjson::Document parsed;
    rapidjson::ParseResult result = json::ParseJSONText(parsed, text);
    if (result.Code() == rapidjson::kParseErrorDocumentRootNotSingular && text.size() >= kReplyEnd.size()) {
        // The hub may print more after the document; its next prompt line marks the end.
        const std::size_t end = text.find(kReplyEnd);
        if (end != std::string::npos) {
            text.resize(end);
            result = json::ParseJSONText(parsed, text);
        }
    }
    if (result.IsError()) {
        SetError(error, "Failed to parse JSON response:\n" + text);
        return false;
    }
    reply.Swap(parsed);
    return true;
}

bool LocalDevice::SendCommandWaitResultEncrypted(const std::string& command, rapidjson::Document& reply,
                                                 const ErrorText& error, bool priority,
                                                 std::chrono::milliseconds timeout) {
    AssertMayWait("A protected hub command");
    if (!WaitForDataReady()) {
        SetError(error, "The API is not ready");
        return false;
    }
    if (!ProtectedCommandKey::Current()) {
        // Asking the hub for a session would be of no use.
        SetError(error, "Protected commands are not available: " + ProtectedCommandKey::Why());
        return false;
    }
    // The session and the command it protects follow each other on the line.
    const ClientTurn turn(*this);
    const auto serial = LockCommandLine();
    BlockAutoUpdates pause(*this, "Protected");
    const std::uint64_t departures = m_departures.load();
    rapidjson::Document session;
    if (!RunCommandWaitJSONResult("/session?", session, error, priority, timeout, true)) {
        // A hub that left the USB tree meanwhile keeps the line's own reason.
        if (m_departures.load() == departures) SetError(error, "Failed to get a session id");
        return false;
    }
    if (!session.IsObject()) return false;
    const auto result = session.FindMember("result");
    if (result == session.MemberEnd() || !result->value.IsObject()) return false;
    const auto inner = result->value.FindMember("session");
    if (inner == result->value.MemberEnd() || !inner->value.IsObject()) return false;
    const auto id = inner->value.FindMember("id");
    if (id == inner->value.MemberEnd() || !id->value.IsString()) return false;

    std::string protectedText;
    if (!EncryptCommand(protectedText, command, std::string_view(id->value.GetString(), id->value.GetStringLength()))) {
        SetError(error, "Protected commands are not available: " + ProtectedCommandKey::Why());
        return false;
    }
    rapidjson::Document answer;
    if (!RunCommandWaitJSONResult(protectedText, answer, error, priority, timeout, true)) return false;
    reply.Swap(answer);
    return true;
}

bool LocalDevice::RequestDisplayData() {
    if (GetData_display_id()->IsValid()) return true;
    if (m_displayDataRequested.load()) return false;
    bool displayModel = false;
    {
        const auto identity = GetData_id();
        displayModel = identity->m_model == "Kestrin8 Charger";
    }
    if (!displayModel) {
        m_displayDataRequested.store(true);
        return false;
    }
    AssertMayWait("Reading the display board");
    // Its release notifies those waiting for the command line (declared first, so it runs
    // once both locks are let go).
    const NotifyOnExit released{m_commandLineSignal};
    std::scoped_lock locks(m_displayMutex, m_customCommandMutex);
    if (ChangeBootPromptMode(FirmwareType::DisplayBoard, true)) {
        QDRM_LOG_DEBUG(kHubSection, "[%s] RequestDisplayData() - Requesting 'id' from display", GetLogName());
        auto received = std::make_shared<std::atomic<bool>>(false);
        auto parser = std::make_shared<parser::Parser_id>(*this, GetDeviceData().m_display_id, FirmwareType::DisplayBoard);
        parser->SetCompletion([received, logName = std::string(GetLogName())] {
            QDRM_LOG_DEBUG(kHubSection, "[%s] RequestDisplayData() - Finished bootd's id command", logName.c_str());
            received->store(true);
        });
        if (SendCommand(parser, false) &&
            WaitOnHub([&] { return received->load(); }, "display response", kDisplayWait))
            QDRM_LOG_DEBUG(kHubSection, "[%s] RequestDisplayData() - SUCCESS", GetLogName());
        if (!ChangeBootPromptMode(FirmwareType::None, true))
            QDRM_LOG_ERROR("Could not exit from displayupdate boot prompt");
    }
    m_displayDataRequested.store(true);
    return GetData_display_id()->IsValid();
}

}  // namespace qdrm::api
