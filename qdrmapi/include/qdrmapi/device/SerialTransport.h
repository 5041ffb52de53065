#pragma once
// The link between one local hub and its owner: opens the hub's serial port for
// exclusive use, brings the hub's command line to its prompt (leaving live views,
// bootloader prompts and the bootloader's packet mode), then hands every received line
// to the owner and writes commands for it. One worker thread per link runs every step
// (a worker let go of at the hand-over to the firmware updater keeps its thread until it
// ends, acting on the link no more).
#include <atomic>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "qdrmapi/device/IDataTransport.h"
#include "qdrmapi/device/IDataTransportInterface.h"
#include "qdrmapi/device/PortHolderCheck.h"
#include "qdrmapi/device/SerialLineBuffer.h"
#include "qdrmcommon/ConnectionDescriptor.h"
#include "qdrmlib/ThreadBits.h"
#include "qdrmlib/WaitSignal.h"

namespace qdrm::api {

// The pauses and limits of the link; tests shorten them.
struct SerialTransportTiming {
    std::chrono::milliseconds m_idle{10};              // a pause between steps that have nothing to do
    // Connected with nothing to read or write: the longest wait for bytes, when the owner
    // wants no tick sooner. A posted command, a change of state or a stop ends the wait.
    std::chrono::milliseconds m_idleConnected{1000};
    // Quiet on the line before a waiting command is written. None is needed: a command is
    // written only when the last one's reply has ended with the hub's prompt.
    std::chrono::milliseconds m_beforeWrite{0};
    std::chrono::milliseconds m_afterCtrlC{1000};      // for the hub to leave a screen or bootloader
    std::chrono::milliseconds m_connectRetry{250};     // after a failed connect attempt
    std::chrono::milliseconds m_afterOpenFailed{100};  // added when open itself failed
    std::chrono::milliseconds m_promptWait{250};       // for a prompt or a packet-mode answer
    std::chrono::milliseconds m_bootPromptWait{1000};  // for the prompt of a bootloader entered or left
    std::chrono::milliseconds m_clearingGiveUp{10000};  // with nothing read in one sub-state
    std::chrono::milliseconds m_shutdownWait{5000};    // for the worker to close the port
};

class SerialTransport : public data::IDataTransport {
public:
    enum class State : std::int32_t {
        NONE = 0,
        CONNECTING = 1,
        SPEED_NEGOTIATION = 2,  // never entered: the link always runs at 115200 baud
        CLEAR_BUFFERS = 3,
        CONNECTED = 4,
        RECONNECTING = 5,
        DISCONNECTED = 6,
        SHUTDOWN = 7,
        RESETTING_CONNECTION = 8,
        FIRMWARE_UPDATE_INIT = 9,
        FIRMWARE_UPDATE = 10,
    };

    enum class ClearingBuffersState : std::int32_t {
        CLEAR = 0,
        WAIT_FOR_PROMPT1 = 1,
        WAIT_FOR_PROMPT2 = 2,
        CHECK_FOR_PCP_MODE = 3,
        WAIT_FOR_PCP_RESPONSE = 4,
        WAIT_FOR_PROMPT_POST_PCP = 5,
    };

    struct ClearBuffersInfo {
        ClearingBuffersState m_state = ClearingBuffersState::CLEAR;
        std::int32_t m_lastLoggedState = 5;
        std::int32_t m_bytesReceived = 0;
        std::chrono::steady_clock::time_point m_startTime{};
        std::string m_collected;
    };

    using Timing = SerialTransportTiming;
    using Clock = std::chrono::steady_clock;

    static constexpr unsigned kBaudRate = 115200;
    // Starts a terminal control sequence: in a reply, the hub shows a live-view screen.
    static constexpr char kEscape = 0x1B;

    SerialTransport(IDataTransportInterface& owner, const common::ConnectionDescriptor& descriptor,
                    const Timing& timing = Timing());
    ~SerialTransport() override;
    SerialTransport(const SerialTransport&) = delete;
    SerialTransport& operator=(const SerialTransport&) = delete;

    // Starts the link as Start does; true whatever it found.
    bool Init() override;
    // Starts a stopped link (also one a firmware update left): true when it was stopped
    // and connects now; a link that runs already, or was retired, is left alone. The one
    // way a worker starts: no state set on a stopped link starts it, and a shut-down link
    // leaves SHUTDOWN only here or for the firmware updater. False too, with the link's
    // last connection error set, when no thread could be made for its worker, or when both
    // of the link's threads are still held by workers let go of at hand-overs.
    bool Start();
    void Shutdown() override;
    // Ends the link for good, for an owner about to go: once it returns, the worker has
    // closed the port, told the owner and ended, and no state leaves SHUTDOWN any more,
    // so nothing calls the owner again. Never on the worker's own thread.
    void Retire();
    int Write(std::string_view text, boost::system::error_code& ec) override;
    bool IsReady() const override { return GetState() == State::CONNECTED; }
    bool IsReconnecting() const override { return GetState() == State::RECONNECTING; }
    bool IsShuttingDown() const override { return GetState() == State::SHUTDOWN; }
    // The port is the firmware updater's, from the hand-over until the update ends.
    bool IsHandedToUpdater() const {
        const State state = GetState();
        return state == State::FIRMWARE_UPDATE_INIT || state == State::FIRMWARE_UPDATE;
    }
    bool IsOpen() const override { return m_handle.load() >= 0; }
    bool IsClosed() const override { return m_handle.load() < 0; }
    // 0x03 raw, a pause, then two carriage returns.
    void SendCtrlC() override;
    std::thread::id GetWorkerThreadID() const override { return m_workerThreadID.load(); }
    // Whether a worker body runs (or is about to), its closing callbacks included.
    bool IsWorkerRunning() const;
    // Notified when the worker body ends; what waits for that waits on it.
    const lib::WaitSignal& WorkerSignal() const noexcept { return m_workerSignal; }
    // Whether a worker body let go of at a hand-over to the firmware updater has not ended
    // yet; it counts as running no more, and acts on the link no more.
    bool HasLateWorker() const;

    State GetState() const noexcept { return m_state.load(std::memory_order_acquire); }
    void SetState(State state);
    // Stores `command` for the worker to write when no command is waiting yet. A
    // confidential command is never logged, only its length.
    bool PostCommand(std::string_view command, bool confidential = false);
    // Discards a command not written yet; true when there was one.
    bool ClearNextCommand();
    // The owner's timed work runs at the worker's next step: its deadlines changed.
    void RequestTick();

    // Parks the link in NONE for the owner's raw access, from any thread: returns once the
    // worker has left a read it was making, so that no byte after it is the worker's, and
    // (off the worker's thread) once the lines of that read have reached the owner, or
    // the shutdown wait passed.
    void Park();
    // Raw access while the owner has parked the link: at most 1023 bytes
    // appended to `text` (the count, 0 when nothing waits, -1 on error), and a raw
    // write whose failures are ignored.
    int DirectRead(std::string& text, boost::system::error_code& ec);
    // Waits up to `limit` for bytes to read directly; false when none came.
    bool DirectWaitReadable(std::chrono::milliseconds limit) const;
    void DirectWrite(std::string_view bytes);

    // Hands the port to the firmware updater: closes it and stops the worker, waiting
    // (up to the shutdown wait) until the worker has ended. A worker that has not ended by
    // then is let go of: it never acts on the link again (no port opened or closed, no
    // state changed, no byte read or written, no call of the owner), it ends once free, and
    // the owner's next start runs a new worker on a thread of its own.
    bool InitialiseFirmwareUpdate();
    // Marks the link for connecting again once the updater is done with the port.
    bool EndFirmwareUpdate(bool success);

    boost::system::error_code GetLastConnectionError() const;
    std::uint64_t GetBytesSent() const noexcept { return m_bytesSent.load(); }
    std::uint64_t GetBytesReceived() const noexcept { return m_bytesReceived.load(); }
    const common::ConnectionDescriptor& GetDescriptor() const noexcept { return m_descriptor; }

    static const char* GetStateString(State state);

private:
    void RunWorker(std::size_t thread, std::uint64_t token);
    // A body let go of at a hand-over has ended: its thread is free, and Retire is told. Under m_workerMutex.
    void EndLetGoBodyLocked(std::size_t thread);
    // True on the thread of a worker body that the link has let go of (the hand-over to the
    // firmware updater gave up waiting for it): such a body acts on the link no more. Its
    // acts that change the link (the state, the port's handle) ask under m_workerMutex.
    bool Disowned() const;
    lib::ThreadBits& CurrentThread();
    // The worker's own step from the state it found to the next: nothing (false) when
    // another thread set a state meanwhile, such as SHUTDOWN or NONE, which then holds.
    bool MoveState(State from, State to);
    // `start` is Start's own change, the one that may take a link out of SHUTDOWN.
    bool ChangeState(const State* from, State to, bool start);
    // After a failed write: reconnect, unless the link is being stopped, or is still
    // bringing up the prompt (which reports the failure itself).
    void ResetAfterWriteFailure();
    int WriteLine(std::string_view text, bool confidential, boost::system::error_code& ec);
    // True when it started one; Start's alone. `ec` is set when no thread could be made
    // for it: then no worker counts as running.
    bool StartWorkerIfStopped(boost::system::error_code& ec);
    bool WorkerShouldEnd() const;
    void Step();
    void Connect(State from);
    void DoRead();
    // Reads until the port is drained, handing the lines to the owner; false when the
    // step must end (the link dropped, or the read was discarded).
    bool ReadWhatWaits();
    // One read of the port while the link is in `state`: false, with nothing read, once it
    // has left it. Park waits for a read under way.
    bool ReadIn(State state, char* buffer, std::size_t size, std::ptrdiff_t& count, boost::system::error_code& ec);
    // The received bytes cut into lines for the owner; false when the read was dropped.
    bool Deliver(std::string_view bytes);
    bool HasNextCommand();
    void WriteNextCommand();
    void DoClearBuffers();
    // The action of the current clearing sub-state for the bytes this step read; sets
    // `error` when the link must drop.
    void ClearingAction(std::string_view bytes, boost::system::error_code& error);
    // Clearing failed: port closed, the owner told (`error` is what it learns), and the
    // link connects again.
    void EndClearing(const boost::system::error_code& error);
    void RestartClearingTimer() { m_clearing.m_startTime = std::chrono::steady_clock::now(); }
    void ResetClearing();
    boost::system::error_code ClearingFailure() const;
    void CloseHandle();
    // Closes the port and tells the owner of the disconnect, unless this body was let go of.
    void CloseAndTellDisconnected(const boost::system::error_code& ec = {});
    void Pause(std::chrono::milliseconds duration);
    // Ends the worker's wait for bytes, so that it looks at its work at once.
    void WakeWorker();
    void SetLastConnectionError(const boost::system::error_code& ec);
    const char* Path() const noexcept { return m_descriptor.GetAddress().c_str(); }

    mutable std::mutex m_lastErrorMutex;
    boost::system::error_code m_lastConnectionError;
    std::atomic<std::uint64_t> m_bytesSent{0};
    std::atomic<std::uint64_t> m_bytesReceived{0};
    IDataTransportInterface& m_owner;
    const common::ConnectionDescriptor m_descriptor;
    const Timing m_timing;
    // The worker bodies' threads: the current body runs on m_workers[m_currentWorker]; a
    // body let go of at the hand-over keeps its thread until it ends (m_lateWorker), and the
    // next start runs on the other one. With both held by such bodies, a start fails (the
    // link's next start tries again) rather than wait for one of them.
    static constexpr std::size_t kWorkerThreads = 2;
    lib::ThreadBits m_workers[kWorkerThreads];
    std::size_t m_currentWorker = 0;
    bool m_lateWorker[kWorkerThreads] = {};
    // The token of the current worker body, changed under m_workerMutex whenever a body
    // starts or is let go of; a body whose token is not this one acts on the link no more.
    std::atomic<std::uint64_t> m_workerToken{0};
    // Whether a worker body runs or is about to; changed only under m_workerMutex, so a
    // body deciding to end and a caller deciding to start one never miss each other.
    bool m_workerActive = false;
    // Set by Retire under m_workerMutex: no worker body starts afterwards.
    std::atomic<bool> m_retired{false};
    mutable std::mutex m_workerMutex;
    // Notified when the worker body ends (under m_workerMutex, so that the link outlives
    // the notify), the port closes, a close ends, or the worker lets go of the port for
    // a firmware update.
    lib::WaitSignal m_workerSignal;
    std::atomic<std::thread::id> m_workerThreadID{};
    std::atomic<State> m_state{State::NONE};
    std::string m_nextCommand;
    bool m_nextCommandConfidential = false;
    std::mutex m_nextCommandMutex;
    ClearBuffersInfo m_clearing;
    // -1 while closed (a descriptor can be 0 when the standard input is closed).
    std::atomic<int> m_handle{-1};
    std::atomic<bool> m_closing{false};
    // Set by the worker once it has closed the port for a firmware update, so that the
    // port is never closed under a read the worker is still making.
    std::atomic<bool> m_firmwareHandOff{false};
    // Touched by the worker alone; a connection made on another thread asks it to start
    // afresh through m_lineBufferStale.
    SerialLineBuffer m_lineBuffer;
    std::atomic<bool> m_lineBufferStale{false};
    // Whether another program holds the port; the worker's alone.
    PortHolderCheck m_portHolders;
    // When the owner's timed work is due next, while connected.
    std::atomic<Clock::time_point> m_nextOwnerTick{};
    std::atomic<bool> m_tickRequested{false};
    // The last wait saw the port readable (or none was made since connecting; set by
    // whichever thread connects), and when bytes came last (the worker's own).
    std::atomic<bool> m_mayRead{true};
    Clock::time_point m_lastReceived{};
    // When the worker last found the port empty (a read took all there was, or a wait
    // ended without bytes); the worker's own.
    Clock::time_point m_drainedAt{};
    // Held by the worker from its look at the state to the end of its read.
    std::mutex m_readMutex;
    // Per worker thread, the token (plus one; 0 when none) of the body on it whose read's
    // lines are being handed over, for Park to wait for the current body's; each body marks
    // only its own thread's, so that one let go of never clears or hides the current one's.
    // The Parks waiting are notified through m_workerSignal.
    std::atomic<std::uint64_t> m_deliveringBody[kWorkerThreads] = {};
    std::atomic<int> m_parksWaiting{0};
    class DeliveryMark {
    public:
        explicit DeliveryMark(SerialTransport& link);
        ~DeliveryMark();
        DeliveryMark(const DeliveryMark&) = delete;
        DeliveryMark& operator=(const DeliveryMark&) = delete;

    private:
        std::atomic<std::uint64_t>& m_mark;
        SerialTransport& m_link;
    };
    // Signalled whenever the worker has something to do besides reading.
    const int m_wake;
};

}  // namespace qdrm::api
