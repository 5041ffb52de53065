#pragma once
// A hub on a local serial port and the engine that drives its command line: one
// command outstanding at a time with a queue behind it (priority commands at the
// front), reply blocks cut at the prompts and handed to their parsers on the serial
// worker thread, bootloader prompts, fatal hub errors and connection failures. The
// serial link itself is the SerialTransport; the parsers are IDataProvider objects.
//
// Waiting for the hub never happens on the serial worker thread, which alone delivers
// the replies: every wait asserts that (see AssertMayWait). The one pause of polling
// opened there, "Disconnected", comes after the commands were dropped, so it has
// nothing to wait for. A reply 2 s late is given up wherever a command waits for it,
// and a hub that answers nothing for 5 s is shown unresponsive while its link is reset
// until it answers again.
#include <algorithm>
#include <array>
#include <atomic>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "qdrmapi/device/Device.h"
#include "qdrmapi/device/FirmwareUpdateData.h"
#include "qdrmapi/device/FirmwareUpdateStart.h"
#include "qdrmapi/device/HubFirmwareTiming.h"
#include "qdrmapi/device/IDataTransportInterface.h"
#include "qdrmapi/device/JobGuard.h"
#include "qdrmapi/device/LineOutcome.h"
#include "qdrmapi/device/ReplyBlock.h"
#include "qdrmapi/device/SerialTransport.h"
#include "qdrmapi/parsers/IDataProvider.h"
#include "qdrmlib/json/RapidJsonFwd.h"

namespace qdrm::api {

class BlockAutoUpdates;

namespace parser {
class Parser_id;
}  // namespace parser

class LocalDevice : public IDataTransportInterface, public Device {
public:
    // A command written to the hub (m_sentTime set) or waiting to be written (0).
    struct CommandEchoHandler {
        std::shared_ptr<parser::IDataProvider> m_provider;
        std::int64_t m_sentTime = 0;  // steady-clock nanoseconds
    };

    // Receives a command's reply lines when the command succeeded; may be empty.
    using ReplyLines = std::shared_ptr<std::vector<std::string>>;
    // How long a typed command waits for the hub's command line to become free.
    static constexpr std::chrono::milliseconds kTypedCommandWait{5000};
    // A reply later than this is given up, wherever a command waits for it.
    static constexpr std::chrono::seconds kReplyLimit{2};
    // How long a line whose serial link went waits for the USB tree to say whether the hub
    // left: the tree learns it after the port hangs up (its scan, a busy pool's worker).
    static constexpr std::chrono::seconds kTreeVerdictWait{5};
    // A hub that has answered nothing for this long while asked counts as unresponsive.
    static constexpr std::chrono::seconds kUnresponsiveAfter{5};
    static constexpr std::chrono::seconds kPollPeriod{1};

    // `timing` sets the serial link's pauses, `firmwareTiming` the waits of firmware
    // updates (tests shorten them).
    explicit LocalDevice(const common::ConnectionDescriptor& descriptor,
                         const SerialTransportTiming& timing = SerialTransportTiming(),
                         const HubFirmwareTiming& firmwareTiming = HubFirmwareTiming());
    ~LocalDevice() override;

    // The serial link's callbacks, on its worker thread.
    void OnSerialReceived(std::string_view line) override;
    void OnSerialConnected() override;
    void OnSerialDisconnected(const boost::system::error_code& error) override;
    void OnSerialConnectFailed(const boost::system::error_code& error) override;
    // The link's state is part of what waits on the hub look at.
    void OnSerialStateChanged() override { m_stateSignal.Notify(); }
    // The engine's timed work while the link is up: a command whose reply is 2 s late is
    // given up, and a hub that has answered nothing for 5 s is marked unresponsive and
    // its link reset. Answers when it wants to be called next.
    std::chrono::steady_clock::time_point OnSerialTick(std::chrono::steady_clock::time_point now) override;

    // Registers the hub's reply parsers, then opens the serial link.
    void Init() override;
    // The link is shut down for good and the parsers released; refused while flashing.
    void Shutdown() override;
    // The system block's hardware name, else the identity's model.
    std::string GetHardware() const override;
    void OnHubPhysicallyRemoved() override;
    void OnHubPhysicallyReconnected(LocationID location) override;
    // A new serial port replaces the link: the old one is stopped, and a hub that is
    // wanted and in the USB tree connects on the new port at once.
    void UpdateDescriptor(const common::ConnectionDescriptor& descriptor) override;
    void ClearConnectionErrorCode() override;
    // The stored connection failure or fatal hub error, else the link's last failure.
    boost::system::error_code GetConnectionErrorCode() const override;
    void SetConnectionErrorProcess(lib::ProcessUsingFileInfo process) override;
    lib::ProcessUsingFileInfo GetConnectionErrorProcess() const override;
    bool IsConnected() const override;
    bool IsReady() const override;
    bool IsShuttingDown() const override;
    // Up to 5 s until the hub is fully read; false at once when it cannot be.
    bool WaitForDataReady() const override;
    bool IsEverythingParsed() const override;
    bool IsReadUnderway() const override;
    void DoActivate() override;
    void DoDeactivate() override;
    // The hub stays fully read (in the list of hubs and for notifications); what may have
    // changed while it was closed is read again on opening, and waits for its data wait for that.
    void DoIdleClose() override;
    LocationID GetControlLocationID() const override;
    LocationID GetRootLocationID() const override;

    // The typed commands: each one line of the hub's command language, sent as a
    // priority command that waits up to 5 s for the command line and 2 s for the reply.
    bool Beep(const ErrorText& error, std::int32_t milliseconds) override;
    // Queued without waiting (the engine calls it on the serial worker thread).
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
    // "on", "off", "keys" or "auto"; any other text is refused.
    bool SetRemoteControl(const ErrorText& error, std::string_view mode) override;
    bool SetSecurityArmed(const ErrorText& error, bool armed) override;
    // First or last -1: every port.
    bool SetRGBControl(const ErrorText& error, bool enable, std::int32_t firstPort, std::int32_t lastPort) override;
    bool SetPortRGB(const ErrorText& error, std::uint64_t port, std::uint32_t colour) override;
    bool SetPortLED(const ErrorText& error, std::uint64_t port, std::uint32_t led, std::uint32_t value) override;
    // LEDs 1, 2 and 3 from the value's three low bytes, lowest first.
    bool SetPortAllLED(const ErrorText& error, std::uint64_t port, std::uint32_t value) override;
    // Refused by Power Delivery hubs, which have no profiles.
    bool EnableProfile(const ErrorText& error, std::uint64_t profile, bool enable) override;
    bool SetPortProfiles(const ErrorText& error, std::uint64_t port, const ProfileList& profiles) override;
    bool Gate(const ErrorText& error, std::uint64_t port, data::GateControl control) override;
    bool AllGates(const ErrorText& error, data::GateControl control) override;
    // Reboots the phone or tablet on the port through the battery monitor; a port
    // without one that the monitor knows counts as done.
    bool RebootDevice(const ErrorText& error, std::uint64_t port) override;
    // Every port; the error text lists one line per port that failed.
    bool RebootDevices(const ErrorText& error) override;
    // The board description is asked for again at once.
    void ReRunHardwareCapabilities();

    // A command on behalf of a caller that waits for its reply, on any thread but the
    // serial worker. Refused: a locked hub, text that is no printable ASCII, a command
    // whose first word is one the API must not send (bootloaders, live logs), a hub whose
    // data is not ready or whose link is down. Waits up to `timeout` for the command line
    // and 2 s for the reply; false without error text when the reply did not end in time,
    // false with the hub's error line when the hub refused the command. The reply lines
    // reach `lines` only with a true answer. True when SendCommandWaitOutcome answers.
    bool SendCommandWaitResult(const std::string& command, const ReplyLines& lines, const ErrorText& error,
                               bool priority, std::chrono::milliseconds timeout);
    // The same, telling a line the hub's leaving the USB tree cut (not sent, or sent and
    // never answered: "unknown") from one that failed, and a reboot line the hub left
    // after from one that had no answer. Every client's line to the hub is decided here.
    LineOutcome SendCommandWaitOutcome(const std::string& command, const ReplyLines& lines, const ErrorText& error,
                                       bool priority, std::chrono::milliseconds timeout);
    bool SendCommandWaitResult(const std::string& command, const ErrorText& error, bool priority,
                               std::chrono::milliseconds timeout);
    // The reply read as one JSON document (text after a ">> ###" left out).
    bool SendCommandWaitJSONResult(const std::string& command, rapidjson::Document& reply, const ErrorText& error,
                                   bool priority, std::chrono::milliseconds timeout);
    // The command sent in its protected form, bound to a session the hub hands out; the
    // session exchange and the command are never logged.
    bool SendCommandWaitResultEncrypted(const std::string& command, rapidjson::Document& reply,
                                        const ErrorText& error, bool priority, std::chrono::milliseconds timeout);
    // The display board's identity, read once per activation through its bootloader.
    bool RequestDisplayData();

    // Runs hub settings commands ("settings_unlock", "settings_set NAME VALUE", ...), one
    // a line, then "settings_display", whose reply refreshes the settings record. Lines
    // that are no such command are refused, and nothing is sent. An unlock or a setting
    // the hub does not confirm stops the batch. `output` holds the reply lines, or why
    // the batch failed, with the error of every line that failed. A hub that leaves the
    // USB tree ends the batch, with the line it left during and the count not run.
    ScriptEnd RunNvRamStrings(std::string& output, std::string_view lines);
    // The endpoint memory of the hub's chips and of the devices on its ports: one record
    // per chip, or, with `combine`, one for every chip not on an XHCI controller.
    std::vector<EndPointMemoryUsageHub> GetEndPointMemoryUsage(bool combine) const override;
    // Changes whenever what the cloud inventory shows of the hub changes; the same in
    // every run for the same hub state.
    std::uint64_t GetCloudStorageHash() override;

    // Firmware updates (LocalDeviceFirmware.cpp). Queues the update of the boards of
    // `type` from the files (board type to path) as a pool job and returns at once;
    // false, with the reason in `error`, while an update of this hub is queued or runs.
    // The outcome reaches the service core's firmware callbacks, the current update's
    // record, the results, `error` and `start` (when given).
    bool StartFirmwareUpdate(const FirmwareUpdateData::Files& files, FirmwareType type, const ErrorText& error,
                             std::shared_ptr<FirmwareUpdateStart> start = {});
    // The update itself, on the calling thread; true when every board asked for is done.
    bool StartFirmwareUpdateImpl(FirmwareUpdateData::Files files, FirmwareType type, const ErrorText& error,
                                 std::shared_ptr<FirmwareUpdateStart> start = {});
    bool IsFlashingFirmware() const override;
    std::shared_ptr<FirmwareUpdateResult> GetCurrentFirmwareUpdate() const override;
    // The last finished update of each board type.
    FirmwareUpdateResults GetFirmwareUpdateResults() const override;
    // The form-factor codes of the hub's boards; with `requestDisplay` up to 5 s for the
    // hub's data and the proxy board's identity, and the display board is asked for when
    // it was not read yet.
    std::vector<std::string> GetFirmwareRequirements(bool requestDisplay) override;
    // Up to 5 s for the identities of the hub's boards while they are being read (again):
    // the main board's, and the proxy board's unless the hub has none.
    void AwaitBoardIdentities() const;
    // The firmware version the board of the type runs; empty when unknown.
    std::string GetFirmwareVersion(FirmwareType type) const override;

    // Creates the serial link on first use and starts it; a second caller waits up to 5 s.
    bool MakeConnection();
    // What asks for the hub's link to start. Every start names itself, and one decision
    // (MayStartLinkLocked) answers them all.
    enum class LinkStarter {
        FirstRead,   // the hub's first read, wanted or not
        Activation,  // a client took the hub, it was unlocked, or it moved to another port
        Return,      // the hub came back to the USB tree
        UpdateEnd,   // a firmware update ended without rebooting the hub
        Rejoin,      // a hub rebooted by its update did not come back in time: it stayed
    };
    // Starts `transport` when it is still the hub's link and the hub may have its link
    // (MayStartLinkLocked); true when it was stopped and connects now.
    bool StartLink(const std::shared_ptr<SerialTransport>& transport, LinkStarter starter);
    // How often the hub's link was started, over every port the hub had.
    std::uint64_t GetLinkStarts() const { return m_linkStarts.load(); }
    // Writes the provider's command when none is outstanding, else queues it (at the
    // front with `priority`). False when the hub is locked, has no link, or the command
    // is no valid command text; nothing is sent then.
    bool SendCommand(const std::shared_ptr<parser::IDataProvider>& provider, bool priority);
    // Moves the command line to the prompt of `mode`, talking to the port directly.
    bool ChangeBootPromptMode(FirmwareType mode, bool restoreLinkState);
    static const char* GetPromptForFirmwareMode(FirmwareType mode);
    // Null for a mode without a command word.
    static const char* GetCommandForFirmwareMode(FirmwareType mode);
    // Makes a running link close and connect again; a stopped one (closed, or held by a
    // firmware update) stays stopped: only StartLinkLocked starts a link.
    void ResetConnection();
    // Bytes over this hub's link since this object was made.
    std::uint64_t GetTotalBytesReceived() const;
    std::uint64_t GetTotalBytesSent() const;
    // The hub's serial port is open now.
    bool IsSerialLinkOpen() const;

    // Creates a parser of class P for this hub, appends it to the request order and
    // returns it (owned by the hub until Shutdown).
    template <typename P, typename... Args>
    P* RegisterDataHandler(Args&&... args) {
        auto provider = std::make_shared<P>(*this, std::forward<Args>(args)...);
        P* raw = provider.get();
        std::lock_guard lock(m_dataHandlersMutex);
        m_dataHandlers.push_back(std::move(provider));
        return raw;
    }

    // Polling: a tick every second while no pause is live, the hub unlocked and its link
    // up, run by the link's worker. ProcessNeeds asks for what is missing whenever the
    // hub is idle.
    void StartAutoUpdate();
    void StopAutoUpdate();
    // Scripts and polls take turns. A client's work that is about to pause the polls (a
    // command line, a script, a settings batch; see ClientTurn) first lets them have one
    // round when they have not had one for kPollsWaitBeforeTurn, as when short scripts of
    // several clients overlap: it waits, up to kPollTurnWait and holding no turn of the
    // pool, until the pauses under way have ended and the round's commands are answered;
    // the round goes at once then, not at the next whole second. At once when the hub is
    // not read or its polls could not run anyway.
    void AwaitPollTurn();
    static constexpr std::chrono::milliseconds kPollsWaitBeforeTurn{1500};
    static constexpr std::chrono::seconds kPollTurnWait{3};
    void DoAutoUpdate();
    bool MakeHubRequests(bool repeat);
    void ProcessNeeds();
    // Shuts the link down and closes the port; the link can be started again.
    void StopThread();
    // Closes the hub; `keepRead` keeps it counted as fully read, with a read again pending.
    void Close(bool keepRead);
    // Fully read, and not closed as idle since without being read again.
    bool IsDataCurrent() const;
    // The one decision whether a held reading is current, for every path that answers
    // from it (keys, pseudo-keys, REST, discovery, the snapshot, the cloud), from the same
    // causes in this order: a hub that refuses its command gives none (Refused); replies
    // set aside, missed at more than kMissableStateReplies requests, or a link with an
    // error leave it NotCurrent; one not read in this session of the hub, or not since a
    // line that changes it was written, is Awaited; a polled reading held by a pause of
    // the polls (a client's script, an update) is NotCurrent once its last reply is older
    // than kHeldReadingsCurrentFor; else its record says (Device::GetReadingState).
    ReadingState GetReadingState(HeldReading reading) const override;
    // Replies of a reading that may be missed (late, garbled, lacking part of what the hub
    // gives) before the reading counts as old: one bad reply among good ones never makes it so.
    static constexpr unsigned kMissableStateReplies = 2;
    // How long polled readings held by a pause of the polls count as current: the time a
    // hub that answers nothing is given.
    static constexpr std::chrono::seconds kHeldReadingsCurrentFor = kUnresponsiveAfter;
    // The number of the hub's line after which a reply must have been asked for to count
    // for the reading: the start of the hub's session, or the last line written that
    // changes the reading (ReadingsChangedBy), whichever came later.
    std::uint64_t ReadDueAfter(HeldReading reading) const {
        return std::max(m_sessionStart.load(), m_changedAt[static_cast<std::size_t>(reading)].load());
    }
    // How many lines were written to the hub; each line's number is the count after it.
    std::uint64_t LinesWritten() const { return m_linesWritten.load(); }
    // Reads again, before a request answers, the readings in `changed` that await a read:
    // each asked at once (the port states once the hub has had time to switch its modes)
    // and waited for up to the reply limit. Readings a reboot changed are not waited for
    // (the hub is restarting: its polls ask them once it is back), nor are any for a
    // client that left or a link that is down. On any thread but the serial worker.
    void ReadBack(HeldReadings changed);
    // Held by a request that runs several lines on the hub (a script, a settings batch):
    // its lines only note what they change, and the readings they changed are read back
    // once, as it ends, before its answer. Without one, each line reads back what it
    // changed before its own answer. Kept by the thread that runs the request. Until it
    // ends, what its lines changed cannot be read (the polls wait for it): those readings
    // are not current, rather than being read (GetReadingState).
    class ReadBackAtEnd {
    public:
        explicit ReadBackAtEnd(LocalDevice& hub);
        ~ReadBackAtEnd();
        ReadBackAtEnd(const ReadBackAtEnd&) = delete;
        ReadBackAtEnd& operator=(const ReadBackAtEnd&) = delete;
        // The innermost one of this thread for `hub`; null when none.
        static ReadBackAtEnd* Of(const LocalDevice& hub);
        // Readings a line of the batch changed; those of a line the hub answered are read
        // back at the end, the others left to the polls after it.
        void Note(HeldReadings changed, bool readBack = true);

    private:
        LocalDevice& m_hub;
        ReadBackAtEnd* const m_outer;
        HeldReadings m_changed = 0;
        // What this batch holds from being read until it ends (m_heldByBatches).
        HeldReadings m_held = 0;
    };
    // The hub may have changed (it rebooted, came back, was opened again or updated, or
    // reports another firmware): every reader it refused, or whose replies kept failing,
    // is asked again, and follows what the hub answers now.
    void AskAgainWhatWasRefused();

    // The hub's control device (its serial function) and its root hub chip; the USB
    // version follows the root chip, or its USB 2 companion when the tree has one.
    void SetControlLocationID(LocationID location);
    void SetRootLocationID(LocationID location);
    // Location of the USB node that carries the hub's serial port; none without a tree
    // or node.
    LocationID GetLocationID() const;
    // USB version of the hub's root node (0 while unknown).
    std::uint16_t GetUSBVersion() const { return m_usbVersion.load(); }

    // Ends the process with an assertion when called on a serial worker thread inside
    // a link callback: `what` would wait there for a reply only that thread delivers.
    void AssertMayWait(const char* what) const;
    // True inside a link callback of any local hub on this thread.
    static bool IsOnSerialWorkerThread();

    // The tag of the hub's log lines: its serial port, also after the hub moved.
    const char* GetLogName() const noexcept { return m_logName.load()->c_str(); }

    // Set by hub discovery while it waits for the hub to open: a connect failure is
    // then not reported as a dead hub after 2 s.
    std::atomic<bool> m_inInitialDiscovery{false};

protected:
    friend class BlockAutoUpdates;
    friend class FirmwareUpdateTask;

    void OnConnected();
    void OnDisconnected();
    // False when the line was a fatal hub error (handled here).
    bool CheckForFatalError(std::string_view line);
    void ParseCurrentBlock();
    // Whether the provider's reply (parsed or not) ends the hub's read: health's reply, or
    // its refusal; once health is switched off, the reply of the last reader before it
    // that is still on. A reader switched off never holds the read; one whose reply
    // failed holds it until its reply that reads (which then ends it).
    bool EndsRead(const parser::IDataProvider& provider, bool parsed);
    // Drops what comes before the provider's echo in the current block.
    void DropLinesBeforeEcho(const parser::IDataProvider& provider);
    void OnArriveAtPrompt();
    // Writes the first queued command meant for the prompt the engine writes for, when no
    // command is outstanding.
    void WriteNextQueuedCommand();
    // From now on only commands meant for `prompt` are written, the others wait in the
    // queue (or are dropped, when meant for a bootloader prompt that is not `prompt`).
    // A command the link holds unwritten that does not fit goes back to the queue's front.
    void WriteOnlyFor(FirmwareType prompt);
    FirmwareType WritingFor() const;
    // With m_commandMutex held: the command the link holds unwritten goes back to the
    // front of the queue; true when there was one.
    bool TakeBackUnwrittenLocked(SerialTransport& transport);
    void OnArriveAtBootPrompt(FirmwareType mode);
    std::shared_ptr<SerialTransport> GetTransport() const;
    // The command written to the hub and awaiting its reply, given up once the reply is
    // 2 s late; null when none.
    std::shared_ptr<parser::IDataProvider> OutstandingCommand();
    // When the command outstanding is given up unanswered (max without one, or once that
    // time has passed): nothing notifies that moment, so a wait on the hub looks again then.
    std::chrono::steady_clock::time_point CommandGivenUpAt() const;
    // Waits until `ready` holds (true), or `limit` passes or the process stops (false):
    // `ready` is asked again after each change of the hub's state and when the command
    // outstanding is given up.
    bool WaitOnHub(const std::function<bool()>& ready, const char* what, std::chrono::nanoseconds limit) const;
    bool IsCommandOutstanding() { return OutstandingCommand() != nullptr; }
    // With m_commandMutex held: drops the outstanding command when its reply is 2 s late.
    bool GiveUpLateCommandLocked(std::int64_t now);
    // Offers the provider's command to the link; with m_commandMutex held.
    bool PostCommandLocked(SerialTransport& transport, std::shared_ptr<parser::IDataProvider> provider,
                           std::int64_t now);
    // Asks the hub for a fresh prompt (an empty line), on the serial worker thread.
    void RequestPrompt();
    // The hub answered nothing since it was asked: marked unresponsive, link reset.
    void OnHubStoppedAnswering();
    void SetLogName(const std::string& name);
    // Drops the outstanding command and the queue.
    void ClearCommands();
    // Whether block texts may be logged: not while a secret exchange may be on the line.
    bool MayLogBlock() const;
    boost::system::error_code GetStoredConnectionError() const;
    void SetStoredConnectionError(const boost::system::error_code& error);
    // Opens a pause of polling held in `slot` (closing the one held before), or closes it.
    void HoldBlock(std::unique_ptr<BlockAutoUpdates>& slot, const char* reason);
    void ReleaseBlock(std::unique_ptr<BlockAutoUpdates>& slot);
    // Queues the dead-hub report (false: alive again) as a pool job.
    void NotifyDeadHubChanged(bool dead);
    // Registers the ten reply parsers in their request order.
    void RegisterParsers();
    // After every identity reply of the main board: a dock's parent or child hub makes
    // discovery look for dock pairs, and another firmware revision than the last one read
    // asks again what the hub refused.
    void OnIdentityRead();
    void CheckForDock();
    // Shared references to the registered parsers named by their members, read and taken
    // under m_dataHandlersMutex (Shutdown clears them on another thread); empty after it.
    using ParserSlot = parser::IDataProvider* LocalDevice::*;
    std::vector<std::shared_ptr<parser::IDataProvider>> GetParsers(std::initializer_list<ParserSlot> slots) const;
    // The hub's command line held: its release notifies those waiting for it.
    class CommandLineHold {
    public:
        CommandLineHold(std::unique_lock<std::recursive_mutex> lock, const lib::WaitSignal& released) noexcept
            : m_lock(std::move(lock)), m_released(released) {}
        ~CommandLineHold() {
            if (!m_lock.owns_lock()) return;
            m_lock.unlock();
            m_released.Notify();
        }
        CommandLineHold(const CommandLineHold&) = delete;
        CommandLineHold& operator=(const CommandLineHold&) = delete;

    private:
        std::unique_lock<std::recursive_mutex> m_lock;
        const lib::WaitSignal& m_released;
    };
    // Takes m_customCommandMutex. While its holder waits for its turn among the lanes (a
    // settings script between two lines), a request waiting for it holds no turn either:
    // it would keep the turns the holder waits for.
    CommandLineHold LockCommandLine();
    // Between two lines of a batch that keeps the command line: gives the turn
    // (ClientWork::GiveTurn) with the command line held.
    void GiveTurnHoldingCommandLine();
    // Whether the hub's serial link is missing or not connected.
    bool LinkDown() const;
    // The hub's port hangs up before the USB tree says the hub left: a line whose link went
    // waits for that verdict, up to kTreeVerdictWait from when the link was first seen
    // gone (so the lines after it do not wait again), and no longer once the link is back
    // or its client's work ended. True when the hub left since `departures` was read.
    bool WaitForTreeVerdict(std::uint64_t departures);
    // Whether a client's request ends before its line: its client left or the service stops
    // (failed), or the hub left the USB tree since the request or the line (`departures`)
    // began, or restarted or its link dropped since the request began (not run). A link
    // down after a restart is first given the USB tree's verdict, which tells a departure.
    std::optional<LineOutcome> RequestCut(std::uint64_t departures, const ErrorText& error);
    // SendCommandWaitOutcome; a confidential command and its reply are never logged.
    LineOutcome RunCommandWaitResult(const std::string& command, const ReplyLines& lines, const ErrorText& error,
                                     bool priority, std::chrono::milliseconds timeout, bool confidential);
    bool RunCommandWaitJSONResult(const std::string& command, rapidjson::Document& reply, const ErrorText& error,
                                  bool priority, std::chrono::milliseconds timeout, bool confidential);
    // A typed command: priority, 5 s for the command line, the reply lines dropped.
    bool SendTypedCommand(const std::string& command, const ErrorText& error);
    // How long the hub takes to switch its ports' modes after a mode line: its port
    // states are asked again no sooner.
    std::chrono::milliseconds ModeSwitchTime() const;
    // After a line written to the hub: what it changes is read back now, or at the end of
    // the batch (ReadBackAtEnd) the line belongs to, when the hub answered the line.
    void NoteChangesOf(const std::string& command, bool answered);
    // A session of the hub starts (its link connected, or it was closed): nothing read
    // before counts as current until read again, and its readers forget what they kept of
    // the session before.
    void StartSession();
    // The registered reader of the held reading; with m_dataHandlersMutex held.
    parser::IDataProvider* ReaderOfLocked(HeldReading reading) const;
    // The mode letter the hub takes for the mode: Power Delivery hubs have no sync.
    char GetModeLetter(data::SanitisedPortMode mode) const;
    // The USB version of the node at the location, or of its USB 2 companion.
    void UpdateUSBVersion(LocationID location, bool useCompanion);
    void DropConnectFailedTimer();
    // With m_activationMutex held, which closing the hub holds too: a lock or a removal
    // that comes meanwhile closes what this started. Asks MayStartLinkLocked first.
    bool StartLinkLocked(SerialTransport& transport, LinkStarter starter);
    // The one decision whether the hub's link may start now, for every path that starts
    // it; with m_activationMutex held. Wanted (or its first read), not locked, in the USB
    // tree, and held by no firmware update. What ends a hold (the update's end, the hub's
    // return after the update rebooted it, the rejoin wait) ends it first and then asks
    // here as any start does, so that nothing opens the port before the hub has read the
    // updater's last packet.
    bool MayStartLinkLocked(LinkStarter starter) const;
    // Why a firmware update holds the hub's link stopped.
    enum class UpdateHold {
        None,
        Flashing,        // the updater has the port
        Rebooting,       // the updater has the port and reboots the hub: its return counts from now on
        ReturnedEarly,   // the updater has the port, and the hub it rebooted is back already
        AwaitingReturn,  // the update ended with the hub rebooted: its return or the rejoin wait ends this
    };
    // Sets the hold, with m_activationMutex taken here.
    void SetUpdateHold(UpdateHold hold);
    // Moves the hold from `from` to `to`, with m_activationMutex taken here; false when it
    // was not at `from`.
    bool MoveUpdateHold(UpdateHold from, UpdateHold to);
    // The hub is back in the USB tree: the wait for the return of a hub its update rebooted
    // ends, and a return while the update still has the port is kept for the update's end.
    // A return before the update reboots the hub is none of these.
    void NoteReturnForUpdateHold();
    // The update ends its hold: the link waits for the hub's return (AwaitingReturn, the
    // answer) when the update rebooted the hub and it is not back yet; otherwise the hold
    // is over (None) and the link may start at once.
    UpdateHold EndUpdateHold(bool rebooted);
    // Activation with the starter given: DoActivate, or the hub's return.
    void ActivateFor(LinkStarter starter);
    // When the poll tick after `now` is due (steady-clock nanoseconds).
    static std::int64_t NextPollAfter(std::int64_t now);
    // Whether the polls would run were no pause live: the hub is read, unlocked, answers,
    // sits at its own prompt and its link is up.
    bool MayPoll() const;
    // With m_commandMutex held, at a poll tick: the commands outstanding and queued now
    // are the round's.
    void NotePollRoundLocked(std::int64_t now);
    // Whether a command of the last poll round is still outstanding or queued.
    bool PollRoundUnderway();

    std::atomic<std::int32_t> m_blockAutoUpdates{0};
    // Steady-clock nanoseconds at which a pause of polling last closed; 0 before the first.
    std::atomic<std::int64_t> m_pauseEndedAt{0};
    std::atomic<bool> m_makingConnection{false};
    // Set while the hub counts as unresponsive: from the time it stopped answering until
    // its link is up again.
    std::atomic<bool> m_unresponsive{false};
    // The link connected and has not dropped since: its fall counts as a restart.
    std::atomic<bool> m_linkUp{false};
    // Steady-clock nanoseconds of the first write since the hub's last prompt; 0 when the
    // hub has answered everything written.
    std::atomic<std::int64_t> m_unansweredSince{0};
    // A reply was given up since the last tick of the link.
    std::atomic<bool> m_lateReplyGivenUp{false};
    std::unique_ptr<BlockAutoUpdates> m_shutdownBlock;
    std::unique_ptr<BlockAutoUpdates> m_disconnectedBlock;
    std::unique_ptr<BlockAutoUpdates> m_deactivateBlock;
    // Guards the three scopes above.
    std::mutex m_blocksMutex;
    // The poll tick: on while polling runs, due at m_nextPoll (steady-clock nanoseconds).
    // The serial worker runs it, as it runs every other step of the hub's command line.
    std::atomic<bool> m_polling{false};
    std::atomic<std::int64_t> m_nextPoll{0};
    // The last poll tick (steady-clock nanoseconds) and the count of ticks; the commands
    // the last one handed over, compared only, under m_commandMutex (cleared with the
    // queue). Client work that waits for the polls' turn is counted.
    std::atomic<std::int64_t> m_lastPollTick{0};
    std::atomic<std::uint64_t> m_pollRounds{0};
    std::vector<const parser::IDataProvider*> m_pollRound;
    std::atomic<int> m_pollTurnsWanted{0};
    std::mutex m_stopThreadMutex;
    std::shared_ptr<lib::TimerHandleBase> m_connectFailedTimer;
    // Guards m_connectFailedTimer and m_rejoinTimer.
    std::mutex m_timersMutex;
    std::shared_ptr<SerialTransport> m_transport;
    mutable std::mutex m_transportMutex;
    const SerialTransportTiming m_transportTiming;
    std::vector<std::shared_ptr<parser::IDataProvider>> m_dataHandlers;
    mutable std::mutex m_dataHandlersMutex;
    // The reply that ends the read came while an earlier one had failed: the read ends
    // once that one reads. Under m_dataHandlersMutex; a closing starts it afresh.
    bool m_readEndDue = false;
    // Touched only on the serial worker thread.
    ReplyBlock m_currentBlock;
    // The link dropped or came up: what the block holds came on a port that went (a reply
    // cut by its hang-up) and is dropped before the next line is added.
    std::atomic<bool> m_currentBlockStale{false};
    CommandEchoHandler m_currentCommand;
    std::deque<CommandEchoHandler> m_pendingCommands;
    // The prompt whose commands are written: a bootloader prompt from the moment the
    // engine is asked to move there until it is back at the hub's own prompt. Guarded,
    // as the two above, by m_commandMutex.
    FirmwareType m_writingFor = FirmwareType::None;
    mutable std::mutex m_commandMutex;
    // Set when the parsers are registered (Init) and cleared by Shutdown, both under
    // m_dataHandlersMutex: the identity parser is asked at an unrequested bootloader
    // prompt, the health parser completes the first read, the board parser forgets its
    // locations when the hub leaves the USB tree, and activation asks the others again.
    parser::IDataProvider* m_parserHealth = nullptr;
    parser::IDataProvider* m_parserId = nullptr;
    parser::IDataProvider* m_parserProxyId = nullptr;
    parser::IDataProvider* m_parserSystem = nullptr;
    parser::IDataProvider* m_parserLimits = nullptr;
    parser::IDataProvider* m_parserSettings = nullptr;
    parser::IDataProvider* m_parserBd = nullptr;
    parser::IDataProvider* m_parserState = nullptr;
    parser::IDataProvider* m_parserProxyState = nullptr;
    std::atomic<FirmwareType> m_promptMode{FirmwareType::None};
    std::atomic<FirmwareType> m_requestedPromptMode{FirmwareType::None};
    std::atomic<bool> m_everythingParsed{false};
    // Closed as idle and not read again since: its values are not current.
    std::atomic<bool> m_rereadPending{false};
    // Lines written to the hub (m_commandMutex held to write), the count when its session
    // started, and, per held reading, the number of the last line written that changes it.
    std::atomic<std::uint64_t> m_linesWritten{0};
    std::atomic<std::uint64_t> m_sessionStart{0};
    std::array<std::atomic<std::uint64_t>, kHeldReadings> m_changedAt{};
    // Per reading, the batches running on the hub that changed it and read it back only at
    // their end (ReadBackAtEnd): until then no read of it can come.
    std::array<std::atomic<std::uint32_t>, kHeldReadings> m_heldByBatches{};
    std::atomic<bool> m_bootloaderIdRequested{false};
    std::atomic<bool> m_refetchOnActivate{false};
    // A confidential command was written; its reply (also a late one) is not logged.
    std::atomic<bool> m_confidentialOnLine{false};
    boost::system::error_code m_connectionError;
    lib::ProcessUsingFileInfo m_connectionErrorProcess;
    // Guards m_connectionError and m_connectionErrorProcess.
    mutable std::mutex m_connectionErrorMutex;
    // Every name the hub had stays, for log lines other threads may be writing.
    std::atomic<const std::string*> m_logName;
    std::deque<std::string> m_logNames;
    std::mutex m_logNamesMutex;
    // Orders the link's starts against the hub's closing.
    std::mutex m_activationMutex;
    // Written under m_activationMutex; read there by MayStartLinkLocked.
    std::atomic<UpdateHold> m_updateHold{UpdateHold::None};
    std::atomic<LocationID> m_controlLocationID{InvalidLocationID};
    std::atomic<LocationID> m_rootLocationID{InvalidLocationID};
    std::atomic<std::uint16_t> m_usbVersion{0};
    // Counts of links already discarded; the live link counts on from its own start.
    std::atomic<std::uint64_t> m_keptBytesReceived{0};
    std::atomic<std::uint64_t> m_keptBytesSent{0};
    std::atomic<std::uint64_t> m_linkStarts{0};
    // One waited command at a time; the same thread may nest (RunNvRamStrings).
    std::recursive_mutex m_customCommandMutex;
    // The holder of m_customCommandMutex waits for its turn among the lanes.
    std::atomic<bool> m_commandLineOffTurn{false};
    // Notified when m_customCommandMutex is let go and when its holder gives its turn.
    lib::WaitSignal m_commandLineSignal;
    // When a waited line first found the link gone, as steady-clock ticks; 0 once the
    // link is back or the hub left. Bounds the wait for the USB tree's verdict to one per
    // fall of the link.
    std::atomic<std::int64_t> m_linkLostAt{0};
    std::mutex m_displayMutex;
    std::atomic<bool> m_displayDataRequested{false};
    // The main board's firmware revision last read; on the serial worker only.
    std::string m_firmwareRevisionRead;
    const HubFirmwareTiming m_firmwareTiming;
    // Guards the three below.
    mutable std::mutex m_firmwareMutex;
    std::shared_ptr<FirmwareUpdateResult> m_currentFirmwareUpdate;
    // Kept for the hub's life, also over the reconnection that follows each update's reboot.
    FirmwareUpdateResults m_firmwareUpdateResults;
    bool m_firmwareUpdateQueued = false;
    // Restarts the link of a rebooted hub that did not leave the USB tree; under m_timersMutex.
    std::shared_ptr<lib::TimerHandleBase> m_rejoinTimer;
    // Closed first on destruction: no timer or pool job of this hub runs after it.
    JobGuard m_jobs;
};

}  // namespace qdrm::api
