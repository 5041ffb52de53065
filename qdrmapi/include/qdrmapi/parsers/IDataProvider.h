#pragma once
// The base of every hub reply parser. A provider holds one hub command, knows the echo
// line that opens the command's reply, and receives the reply block that the hub's
// command-line engine (LocalDevice) collected between that echo and the next prompt.
// Requests come from the polling side and from API threads; blocks are parsed on the
// hub's serial worker thread. Providers are always owned by shared pointers.
#include <atomic>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "qdrmapi/device/FirmwareType.h"
#include "qdrmapi/device/ReadingState.h"
#include "qdrmlib/Job.h"

namespace qdrm::api {
class LocalDevice;
}

namespace qdrm::api::parser {

enum class DataProviderFlags : std::uint32_t {
    None = 0,
    // Asked again at every poll tick; without it, asked until one reply was parsed.
    Poll = 1,
};

class IDataProvider : public lib::DebugName, public std::enable_shared_from_this<IDataProvider> {
public:
    // A null command gives an empty one (never requested), a null name an empty name.
    IDataProvider(LocalDevice& device, const char* command, const char* name, DataProviderFlags flags);
    virtual ~IDataProvider() = default;
    IDataProvider(const IDataProvider&) = delete;
    IDataProvider& operator=(const IDataProvider&) = delete;

    virtual bool IsExpectingMoreDataAfterBlankLine() const { return false; }
    // Whether `line` opens this provider's reply: by default exactly ">> " and the command.
    virtual bool IsLeadingLine(std::string_view line) const;
    // The prompt whose command line knows this command: None for the hub's own prompt,
    // else the bootloader prompt of that board.
    virtual FirmwareType Prompt() const { return FirmwareType::None; }
    // One reply line; false when it cannot be read.
    virtual bool ParseImpl(std::string_view line) = 0;
    // Before the first line of a block.
    virtual void OnStartImpl() {}
    // After the last line of a block that parsed to its end.
    virtual void OnFinishedImpl() = 0;
    // When the reader stops being read (the hub refused its command, or its replies keep
    // failing): a reader whose readings go stale drops them here, so that nothing from
    // before is served as current.
    virtual void OnWithdrawn() {}
    // A session of the hub starts (its link connected, or the hub was closed), and no
    // reply of the one before can come any more: a reader that keeps what the hub showed
    // in a session (what a whole reply holds) forgets it here. Nothing read before counts
    // as current until read again anyway (AwaitsRead).
    virtual void OnSessionStart() {}
    // For every hub error line of a block; an empty code when the line has no number.
    virtual void OnCommandError(const boost::system::error_code&) {}

    // Refused (and not asked again), or asked to wait (RequestAgainAfter): not yet;
    // forced: always; otherwise once more than a second has passed since the last request
    // (or none is outstanding).
    bool CanMakeRequest() const;
    // Hands the command to the hub's engine when it is asked and wanted: always with
    // `priority`, until a reply was parsed, when forced, while its reading awaits a read,
    // or (with `repeat`) when polled.
    // True when the command was handed over (also when the engine refused it: the
    // request time is then reset so that the next tick asks again).
    bool MakeRequest(bool repeat, bool priority);
    // One reply block without its echo line; true when every line was accepted. The
    // reply answers this reader's last request written, or, for a reply another command
    // fetched, the request numbered `writtenAs` (the hub's count of lines written).
    bool Parse(const std::vector<std::string>& lines, std::uint64_t writtenAs = 0);
    bool Parse(std::string_view line);
    void OnStart();
    void OnFinished();
    // The hub does not know the command: it is no longer asked, until the hub may have
    // changed (AskAgain).
    void DisableParsing() {
        m_askAgain.store(false);
        m_enabled.store(false);
        m_setAside.store(false);
        m_failedInARow.store(0);
    }
    // The hub may have changed (rebooted, returned, reopened, updated): a reader it
    // refused is asked once more, and stays refused for clients until the hub answers
    // otherwise; a reader set aside is asked at the next tick.
    void AskAgain();
    // The command is sent: the reader is on, or refused and asked again.
    bool IsAsked() const { return m_enabled.load() || m_askAgain.load(); }
    // Whether the hub's read waits for this reader's reply: it is asked and has not been
    // set aside for replies that kept failing.
    bool HoldsRead() const { return IsAsked() && !m_setAside.load(); }
    bool IsSetAside() const { return m_setAside.load(); }
    bool IsOptional() const { return m_optional; }
    // Requests written to the hub since this reader's last reply that read, whose reply
    // did not read or never came (the newest counts once a newer one is written).
    unsigned MissedReplies() const { return m_missedReplies.load(); }
    // Steady-clock nanoseconds of the last reply that read; 0 before the first.
    std::int64_t LastReadAt() const { return m_lastReadAt.load(); }
    // The engine wrote the command to the hub as the hub's `number`-th line, or took it
    // back unwritten.
    void OnWritten(std::uint64_t number);
    void OnWriteTakenBack() { m_awaitingReply.store(false); }
    // The held reading this reader reads; set once, when the hub registers it.
    void ReadsFor(HeldReading reading) { m_reading = reading; m_tracked = true; }
    bool ReadsHeldReading(HeldReading& reading) const {
        reading = m_reading;
        return m_tracked;
    }
    // The held reading waits for a reply to a request written after the hub's session
    // started and after the last line that changed it (LocalDevice::ReadDueAfter).
    bool AwaitsRead() const;

    // The last error line of the current block.
    std::string GetErrorText() const;
    // Marks the command and its reply as secret: the engine never logs them.
    void MarkConfidential() { m_confidential.store(true); }
    bool IsConfidential() const { return m_confidential.load(); }
    // Forces requests, regardless of the parsed state and the one-second rule, until a
    // reply is parsed.
    void ForceRefetch();
    // Forces a request by the request passes once `delay` has passed: the next poll
    // tick, not the next prompt.
    void RequestAgainAfter(std::chrono::nanoseconds delay);
    // Nanoseconds of the steady clock; 0 while no request is outstanding.
    static std::int64_t Now();

    LocalDevice& m_device;
    std::atomic<bool> m_enabled{true};
    std::atomic<bool> m_parsedOK{false};
    const std::string m_command;
    const std::string m_expectedEcho;
    std::atomic<std::int64_t> m_lastRequestTime{0};
    const DataProviderFlags m_flags;
    // Blank reply lines reach ParseImpl only when set.
    bool m_acceptBlankLines = false;
    std::atomic<bool> m_refetch{false};
    // Request passes leave the provider alone before this steady-clock time; 0: no wait.
    std::atomic<std::int64_t> m_notBefore{0};

    // Failed replies in a row after which an optional reader is set aside, and how long a
    // reader set aside waits before it is asked again.
    static constexpr unsigned kFailedRepliesBeforeSetAside = 3;
    static constexpr std::chrono::seconds kSetAsideRetry{10};

protected:
    // The hub is known and served without this reader's reading (one its firmware or boards
    // may lack or garble: system facts, limits, settings, health, the proxy board): when
    // its replies keep failing it is set aside instead of being asked at every tick. Set
    // by the reader's constructor. The others (identity, board, port state) are asked
    // at every tick until a reply reads, and hold the hub's read meanwhile.
    void MarkOptional() { m_optional = true; }
    // From OnFinishedImpl: the reply was whole but left the record unusable (`why` says
    // how); it counts as a failed reply and is asked again.
    void RejectReply(const char* why) { m_rejection = why; }
    // The replies keep failing: the last one failed, within the log's episode that told of
    // the first. What a reader would log about each line of the next may be left out.
    // On the serial worker only.
    bool FailingInARow() const { return m_failureEpisode && m_readingSince == 0; }

private:
    void SetErrorText(std::string_view line);
    // A reply that failed: `reply` is its quoted line that could not be read (`unreadable`),
    // or why the whole reply was rejected. Asked again at the next tick, or, for an
    // optional reader after too many in a row, set aside until a reply parses.
    void OnFailedReply(const std::string& reply, bool unreadable);
    void OnParsedReply();
    // The log's episode of failed replies: the first is logged, then at most a line a
    // minute with a count, and the end once replies have read for a minute.
    void LogFailure(const std::string& reply, bool unreadable, bool setAside, std::int64_t now);

    mutable std::mutex m_errorTextMutex;
    std::string m_errorText;
    std::atomic<bool> m_confidential{false};
    bool m_optional = false;
    // Refused, and asked once more since the hub may have changed.
    std::atomic<bool> m_askAgain{false};
    std::atomic<unsigned> m_failedInARow{0};
    std::atomic<bool> m_setAside{false};
    std::atomic<bool> m_awaitingReply{false};
    std::atomic<unsigned> m_missedReplies{0};
    std::atomic<std::int64_t> m_lastReadAt{0};
    // The hub's numbers of this reader's last request written and of the one whose reply
    // last read.
    std::atomic<std::uint64_t> m_writtenAs{0};
    std::atomic<std::uint64_t> m_readAs{0};
    HeldReading m_reading = HeldReading::PortStates;
    bool m_tracked = false;
    // Set by OnFinishedImpl through RejectReply; the serial worker's only.
    const char* m_rejection = nullptr;
    // The log's episode, on the serial worker only: open from the first failed reply until
    // a minute of replies that read, so that a reply that comes and goes logs no line per flap.
    bool m_failureEpisode = false;
    bool m_setAsideLogged = false;
    unsigned m_failuresUnlogged = 0;
    std::int64_t m_failureLogged = 0;
    std::int64_t m_readingSince = 0;
    std::string m_lastFailure;
};

}  // namespace qdrm::api::parser
