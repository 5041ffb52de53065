#include "qdrmapi/device/SerialTransport.h"

#include <algorithm>
#include <boost/container/small_vector.hpp>
#include <cerrno>
#include <cstring>
#include <boost/system/system_error.hpp>
#include <exception>
#include <utility>

#include "LogSections.h"
#include "qdrmapi/device/SerialPortClaim.h"
#include "qdrmlib/Log.h"
#include "qdrmlib/LogQuote.h"
#include "qdrmlib/Utf8Text.h"
#include "qdrmplatform/serial/SerialPort.h"

namespace qdrm::api {

namespace serial = platform::serial;

namespace {
constexpr char kCtrlC = 0x03;

// The worker body that runs on this thread, if any: its link, its token and its thread.
thread_local const void* t_bodyLink = nullptr;
thread_local std::uint64_t t_bodyToken = 0;
thread_local lib::ThreadBits* t_bodyThread = nullptr;
}  // namespace

SerialTransport::SerialTransport(IDataTransportInterface& owner, const common::ConnectionDescriptor& descriptor,
                                 const Timing& timing)
    : m_owner(owner),
      m_descriptor(descriptor),
      m_timing(timing),
      m_workers{lib::ThreadBits("%s:SerialTransport", descriptor.GetAddress().c_str()),
                lib::ThreadBits("%s:SerialTransport", descriptor.GetAddress().c_str())},
      m_wake(serial::OpenWakeHandle()) {
    QDRM_LOG_DEBUG(kSerialSection, "new SerialTransport(%s)", Path());
}

SerialTransport::~SerialTransport() {
    QDRM_LOG_DEBUG(kSerialSection, "~SerialTransport(%s)", Path());
    CloseHandle();
    WakeWorker();
    // Also waits for a body let go of at a hand-over: it still runs this link's code.
    for (auto& thread : m_workers) thread.Stop();
    serial::CloseWakeHandle(m_wake);
}

void SerialTransport::WakeWorker() {
    // The worker looks at its work before it waits again: it needs no signal from itself.
    if (std::this_thread::get_id() != m_workerThreadID.load()) serial::Wake(m_wake);
}

const char* SerialTransport::GetStateString(State state) {
    switch (state) {
        case State::NONE: return "NONE";
        case State::CONNECTING: return "CONNECTING";
        case State::SPEED_NEGOTIATION: return "SPEED_NEGOTIATION";
        case State::CLEAR_BUFFERS: return "CLEAR_BUFFERS";
        case State::CONNECTED: return "CONNECTED";
        case State::RECONNECTING: return "RECONNECTING";
        case State::DISCONNECTED: return "DISCONNECTED";
        case State::SHUTDOWN: return "SHUTDOWN";
        case State::RESETTING_CONNECTION: return "RESETTING_CONNECTION";
        case State::FIRMWARE_UPDATE_INIT: return "FIRMWARE_UPDATE_INIT";
        case State::FIRMWARE_UPDATE: return "FIRMWARE_UPDATE";
    }
    return "<invalid>";
}

bool SerialTransport::Init() {
    Start();
    return true;
}

bool SerialTransport::Start() {
    QDRM_LOG_DEBUG(kSerialSection, "[%s] SerialTransport::Start - handle = %d", Path(), m_handle.load());
    if (IsOpen()) return false;
    SetLastConnectionError({});
    const bool moved = ChangeState(nullptr, State::CONNECTING, true);
    // After a firmware update the state is CONNECTING already while no worker runs.
    boost::system::error_code ec;
    const bool started = GetState() == State::CONNECTING && StartWorkerIfStopped(ec);
    if (ec) {
        // The link stays stopped, and counts so: its next start tries again.
        SetLastConnectionError(ec);
        return false;
    }
    return moved || started;
}

void SerialTransport::Shutdown() {
    QDRM_LOG_DEBUG(kSerialSection, "[%s] SerialTransport::Shutdown", Path());
    SetState(State::SHUTDOWN);
    // The close notifies.
    if (!m_workerSignal.WaitUntil([this] { return !IsOpen(); },
                                  std::chrono::steady_clock::now() + m_timing.m_shutdownWait))
        QDRM_LOG_WARN("[%s] Timed out waiting for handle to close", Path());
}

void SerialTransport::Retire() {
    QDRM_LOG_DEBUG(kSerialSection, "[%s] SerialTransport::Retire", Path());
    {
        std::lock_guard lock(m_workerMutex);
        m_retired.store(true);
    }
    Shutdown();
    // Also a body let go of, which Retire waits for as well.
    if (t_bodyLink == this || std::this_thread::get_id() == m_workerThreadID.load()) {
        QDRM_LOG_ERROR("[%s] A serial link cannot wait for its own worker to end", Path());
        return;
    }
    // Unbounded: the worker's last steps (closing the port and telling the owner) wait
    // on nothing but the owner's own short locks, and an owner that went before them
    // would be called after it is gone. A body let go of at a hand-over may still be in
    // a call of the owner: it is waited for too. The body's end notifies, a let-go one's too.
    const auto start = Clock::now();
    const auto ended = [this] { return !IsWorkerRunning() && !HasLateWorker(); };
    WakeWorker();
    const bool warned = !m_workerSignal.WaitUntil(ended, start + m_timing.m_shutdownWait);
    if (warned) {
        QDRM_LOG_WARN("[%s] The serial link's worker has not ended yet; still waiting for it", Path());
        WakeWorker();
        m_workerSignal.WaitUntil(ended, Clock::time_point::max());
    }
    if (warned)
        QDRM_LOG_WARN("[%s] The serial link's worker ended after %lld ms", Path(),
                      static_cast<long long>(
                          std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count()));
    for (auto& thread : m_workers) thread.Stop();
}

void SerialTransport::SetState(State state) { ChangeState(nullptr, state, false); }

bool SerialTransport::MoveState(State from, State to) { return ChangeState(&from, to, false); }

bool SerialTransport::ChangeState(const State* from, State state, bool start) {
    // Set before the state, so that the worker's first read as connected sees it; a
    // change that does not happen costs at most a partial line of another state.
    if (state == State::CONNECTED) m_lineBufferStale.store(true);
    // A worker body changes the state under the same lock as the one that lets it go, so
    // that a body let go of changes nothing after.
    std::unique_lock<std::mutex> body;
    if (t_bodyLink == this) body = std::unique_lock(m_workerMutex);
    State old = GetState();
    do {
        if (body && Disowned()) {
            QDRM_LOG_DEBUG(kSerialSection, "[%s] SetState: Not setting state to %s for a worker the link let go of",
                           Path(), GetStateString(state));
            return false;
        }
        if (from && old != *from) {
            QDRM_LOG_DEBUG(kSerialSection, "[%s] SetState: Not setting state to %s because we're in %s now", Path(),
                           GetStateString(state), GetStateString(old));
            return false;
        }
        if (state == old) return false;
        if (m_retired.load() && state != State::SHUTDOWN) {
            QDRM_LOG_DEBUG(kSerialSection, "[%s] SetState: Not setting state to %s because the link was retired",
                           Path(), GetStateString(state));
            return false;
        }
        if (old == State::FIRMWARE_UPDATE || (old == State::FIRMWARE_UPDATE_INIT && state != State::FIRMWARE_UPDATE)) {
            QDRM_LOG_DEBUG(kSerialSection, "[%s] SetState: Not setting state to %s because we're in %s", Path(),
                           GetStateString(state), GetStateString(old));
            return false;
        }
        // A stopped link stays stopped until its owner starts it: a reset, a parking or
        // its end that comes late (from the worker's last step, or from a caller that
        // looked before the stop) would otherwise keep a worker that is ending at work.
        if (old == State::SHUTDOWN && !start && state != State::FIRMWARE_UPDATE_INIT) {
            QDRM_LOG_DEBUG(kSerialSection, "[%s] SetState: Not setting state to %s because the link was stopped",
                           Path(), GetStateString(state));
            return false;
        }
    } while (!m_state.compare_exchange_weak(old, state, std::memory_order_acq_rel));
    if (body) body.unlock();
    QDRM_LOG_DEBUG(kSerialSection, "[%s] SetState: %s -> %s", Path(), GetStateString(old), GetStateString(state));
    m_owner.OnSerialStateChanged();
    WakeWorker();
    ClearNextCommand();
    // No state starts the worker: only Start does, which the owner calls once it has
    // decided that the link may run. A state set on a stopped link waits for that start.
    if (state == State::CLEAR_BUFFERS) {
        ResetClearing();
    } else if (state == State::CONNECTED) {
        SetLastConnectionError({});
        m_nextOwnerTick.store(Clock::time_point{});
        m_mayRead = true;
        boost::system::error_code ec;
        Write({}, ec);
        m_owner.OnSerialConnected();
    }
    return true;
}

void SerialTransport::ResetAfterWriteFailure() {
    const State state = GetState();
    switch (state) {
        case State::CLEAR_BUFFERS:  // the clearing step reports its own failure
        case State::SHUTDOWN:
        case State::FIRMWARE_UPDATE_INIT:
        case State::FIRMWARE_UPDATE: return;
        default: MoveState(state, State::RESETTING_CONNECTION);
    }
}

bool SerialTransport::StartWorkerIfStopped(boost::system::error_code& ec) {
    std::size_t slot = 0;
    std::uint64_t token = 0;
    {
        std::lock_guard lock(m_workerMutex);
        if (m_workerActive || m_retired.load()) return false;
        // A thread still held by a body let go of at a hand-over is never waited for.
        slot = m_currentWorker;
        if (m_lateWorker[slot]) slot = (slot + 1) % kWorkerThreads;
        if (m_lateWorker[slot]) {
            QDRM_LOG_ERROR("[%s] The serial link's workers let go of at firmware updates have not ended; the "
                           "link's next start tries again", Path());
            ec = boost::system::errc::make_error_code(boost::system::errc::resource_unavailable_try_again);
            return false;
        }
        // Set before the thread exists, so that a second start cannot make another.
        m_workerActive = true;
        m_currentWorker = slot;
        token = m_workerToken.load() + 1;
        m_workerToken.store(token);
    }
    lib::ThreadBits& thread = m_workers[slot];
    thread.Stop();  // joins a body that has ended; it takes no lock on its way out
    if (thread.Start([this, slot, token] { RunWorker(slot, token); })) return true;
    // No thread could be made: no worker runs, and none may count as running, or no
    // later start would make one and every stop would wait for it in vain.
    {
        std::lock_guard lock(m_workerMutex);
        m_workerActive = false;
        m_workerSignal.Notify();
    }
    QDRM_LOG_ERROR("[%s] The serial link's worker could not be started; the link's next start tries again", Path());
    ec = boost::system::errc::make_error_code(boost::system::errc::resource_unavailable_try_again);
    return false;
}

bool SerialTransport::Disowned() const {
    return t_bodyLink == this && t_bodyToken != m_workerToken.load();
}

lib::ThreadBits& SerialTransport::CurrentThread() {
    if (t_bodyLink == this) return *t_bodyThread;
    std::lock_guard lock(m_workerMutex);
    return m_workers[m_currentWorker];
}

bool SerialTransport::WorkerShouldEnd() const {
    const State state = GetState();
    return t_bodyThread->m_stop.load() || Disowned() || state == State::SHUTDOWN || state == State::FIRMWARE_UPDATE;
}

void SerialTransport::EndLetGoBodyLocked(std::size_t thread) {
    m_lateWorker[thread] = false;
    QDRM_LOG_WARN("[%s] A serial worker let go of at a firmware update has ended", Path());
    // Under the lock, as a body's end: Retire waits for a let-go body's end too, wherever
    // that body ends (also before it began).
    m_workerSignal.Notify();
}

void SerialTransport::RunWorker(std::size_t thread, std::uint64_t token) {
    t_bodyLink = this;
    t_bodyToken = token;
    t_bodyThread = &m_workers[thread];
    {
        std::lock_guard lock(m_workerMutex);
        if (Disowned()) {
            EndLetGoBodyLocked(thread);
            return;
        }
        m_workerThreadID.store(std::this_thread::get_id());
    }
    while (true) {
        while (!WorkerShouldEnd()) {
            try {
                Step();
            } catch (const std::exception& e) {
                QDRM_LOG_WARN("Exception in SerialThread(%s) : %s", Path(), e.what());
                Pause(m_timing.m_idle);  // a step that keeps failing must not spin
            }
        }
        if (GetState() == State::SHUTDOWN && !Disowned()) CloseAndTellDisconnected();
        // The body counts as running until here, so a restart asked for meanwhile (also by
        // the owner's callback above) is picked up by this body instead of a new one. A body
        // let go of counts no more: it only frees its thread for a later start.
        std::lock_guard lock(m_workerMutex);
        if (Disowned()) {
            EndLetGoBodyLocked(thread);
            return;
        }
        if (WorkerShouldEnd()) {
            m_workerActive = false;
            // Under the lock: a waiter that sees the end may let the link go at once.
            m_workerSignal.Notify();
            return;
        }
    }
}

void SerialTransport::Step() {
    const State state = GetState();
    switch (state) {
        case State::CONNECTING:
        case State::RECONNECTING: Connect(state); break;
        case State::CLEAR_BUFFERS: DoClearBuffers(); break;
        case State::CONNECTED: DoRead(); break;
        case State::DISCONNECTED: MoveState(State::DISCONNECTED, State::RECONNECTING); break;
        // A stop that came after the body looked at its state: the body's end closes the
        // port and tells the owner, once.
        case State::SHUTDOWN: break;
        case State::RESETTING_CONNECTION:
            CloseAndTellDisconnected();
            MoveState(State::RESETTING_CONNECTION, State::RECONNECTING);
            break;
        case State::FIRMWARE_UPDATE_INIT:
            CloseHandle();
            m_firmwareHandOff.store(true);
            m_workerSignal.Notify();
            Pause(m_timing.m_idle);
            break;
        case State::NONE:
        case State::SPEED_NEGOTIATION:
        case State::FIRMWARE_UPDATE: Pause(m_timing.m_idle); break;
    }
}

void SerialTransport::Pause(std::chrono::milliseconds duration) {
    lib::ThreadBits& thread = CurrentThread();
    std::unique_lock lock(thread.m_conditionMutex);
    thread.m_condition.wait_for(lock, duration, [&thread] { return thread.m_stop.load(); });
}

void SerialTransport::Connect(State from) {
    boost::system::error_code ec;
    int fd = -1;
    bool openFailed = false;
    lib::ProcessUsingFileInfo holder;
    if (m_portHolders.IsHeld(m_descriptor.GetAddress(), Clock::now(), holder)) {
        // Opening a port that another program uses could disturb that program's session.
        ec = {EBUSY, boost::system::generic_category()};
    } else {
        // Also keeps this process's own users of the port (the console's pass-through) apart.
        fd = OpenSerialPortExclusive(m_descriptor.GetAddress(), ec, openFailed);
    }
    if (openFailed) {
        if (Disowned()) return;
        m_owner.OnSerialConnectFailed(ec);
        if (Disowned()) return;
        Pause(m_timing.m_afterOpenFailed);
    } else if (fd >= 0) {
        {
            // A body let go of while it opened the port closes what it opened and goes, as
            // does one whose link was stopped or handed over meanwhile: a handle is stored
            // only before the hand-over closes the port.
            std::unique_lock lock(m_workerMutex);
            if (Disowned() || GetState() != from) {
                lock.unlock();
                boost::system::error_code ignored;
                CloseSerialPortExclusive(fd, ignored);
                return;
            }
            m_handle.store(fd);
        }
        if (serial::ConfigureRaw(fd, kBaudRate, ec)) {
            SetLastConnectionError({});
            // A link stopped while the port was being opened stays stopped.
            if (!MoveState(from, State::CLEAR_BUFFERS)) CloseHandle();
            return;
        }
        CloseHandle();
    }
    if (ec != GetLastConnectionError()) {
        SetLastConnectionError(ec);
        QDRM_LOG_WARN("[%s] Could not connect to serial : %s", Path(), ec.message().c_str());
    }
    Pause(m_timing.m_connectRetry);
}

bool SerialTransport::ReadWhatWaits() {
    char buffer[2047];
    std::ptrdiff_t count = 0;
    do {
        // Marked before the read, so that a Park that finds the read ended finds its lines'
        // hand-over marked until it has ended too.
        const DeliveryMark delivering(*this);
        // A link parked by its owner (a bootloader prompt is being brought up) leaves the
        // port's bytes to it.
        boost::system::error_code ec;
        if (!ReadIn(State::CONNECTED, buffer, sizeof buffer, count, ec)) return false;
        if (count < 0) {
            QDRM_LOG_DEBUG(kSerialSection, "[%s] DoRead: failed : %s", Path(), ec.message().c_str());
            if (!MoveState(State::CONNECTED, State::DISCONNECTED)) return false;
            CloseAndTellDisconnected(ec);
            return false;
        }
        const auto readAt = Clock::now();
        // A read that fills less than the buffer has taken all there was.
        if (count < static_cast<std::ptrdiff_t>(sizeof buffer)) m_drainedAt = readAt;
        if (count == 0) break;
        m_bytesReceived.fetch_add(static_cast<std::uint64_t>(count));
        m_lastReceived = readAt;
        if (GetState() != State::CONNECTED) {
            QDRM_LOG_WARN("[%s] Discarding %d bytes", Path(), static_cast<int>(count));
            return false;
        }
        if (!Deliver(std::string_view(buffer, static_cast<std::size_t>(count)))) return false;
    } while (count == static_cast<std::ptrdiff_t>(sizeof buffer) && GetState() == State::CONNECTED);
    return true;
}

bool SerialTransport::ReadIn(State state, char* buffer, std::size_t size, std::ptrdiff_t& count,
                             boost::system::error_code& ec) {
    const std::lock_guard reading(m_readMutex);
    if (GetState() != state || Disowned()) return false;
    count = serial::ReadSome(m_handle.load(), buffer, size, ec);
    return true;
}

SerialTransport::DeliveryMark::DeliveryMark(SerialTransport& link)
    : m_mark(link.m_deliveringBody[t_bodyThread - link.m_workers]), m_link(link) {
    m_mark.store(t_bodyToken + 1);
}

SerialTransport::DeliveryMark::~DeliveryMark() {
    m_mark.store(0);
    if (m_link.m_parksWaiting.load() > 0) m_link.m_workerSignal.Notify();
}

void SerialTransport::Park() {
    SetState(State::NONE);
    {
        // A read the worker began before has ended once this lock is had; every read after
        // it finds the link parked.
        const std::lock_guard reading(m_readMutex);
    }
    // Its lines reach the owner before this returns: one handed over after it (the hub's
    // late prompt) would undo what the owner learns in its own talk with the hub. The
    // worker's own park cannot wait for itself; a body let go of is not waited for, nor one
    // stuck in its owner past the shutdown wait.
    if (t_bodyLink == this) return;
    m_parksWaiting.fetch_add(1);
    const bool handedOver = m_workerSignal.WaitUntil(
        [this] {
            const std::uint64_t current = m_workerToken.load() + 1;
            return std::none_of(std::begin(m_deliveringBody), std::end(m_deliveringBody),
                                [current](const auto& mark) { return mark.load() == current; });
        },
        std::chrono::steady_clock::now() + m_timing.m_shutdownWait);
    m_parksWaiting.fetch_sub(1);
    if (!handedOver)
        QDRM_LOG_WARN("[%s] Parked while the serial worker was still handing over the lines it read before", Path());
}

void SerialTransport::DoRead() {
    // What waits is read at once; a read that fills less than the buffer has drained the
    // port, so no read is spent on finding it empty, nor on a wait that found nothing.
    if (m_mayRead.exchange(false) && !ReadWhatWaits()) return;
    auto now = Clock::now();
    // The owner's timed work runs at every step whatever the traffic, so a hub that
    // streams without end cannot hide that it answers nothing. It judges the hub's silence
    // and late replies when its tick is due, not before: bytes that came before that and
    // still wait (the worker could not run: a long callback, a loaded machine) are read
    // first, as an answer waiting unread must not count as silence. A port found drained
    // at or after that time holds nothing that came in time, and is not looked at again.
    const auto due = m_nextOwnerTick.load();
    if (m_tickRequested.exchange(false) || now >= due) {
        if (now >= due && m_drainedAt < due && GetState() == State::CONNECTED &&
            serial::WaitReadable(m_handle.load(), std::chrono::milliseconds(0))) {
            if (!ReadWhatWaits()) return;
            now = Clock::now();
        }
        const auto next = m_owner.OnSerialTick(now);
        if (Disowned()) return;
        m_nextOwnerTick.store(std::min(next, now + m_timing.m_idleConnected));
    }
    if (GetState() != State::CONNECTED) return;
    // A waiting command goes out once the line has been quiet for a moment.
    auto wait = m_timing.m_idleConnected;
    if (HasNextCommand()) {
        const auto quietAt = m_lastReceived + m_timing.m_beforeWrite;
        if (now >= quietAt) {
            WriteNextCommand();
            return;
        }
        wait = std::chrono::ceil<std::chrono::milliseconds>(quietAt - now);
    }
    // Bytes, a posted command, another state or the owner's next tick end the wait.
    const auto tick = m_nextOwnerTick.load();
    if (tick < now + wait) wait = std::chrono::ceil<std::chrono::milliseconds>(std::max(tick - now, Clock::duration{}));
    m_mayRead = serial::WaitReadable(m_handle.load(), m_wake, wait);
    if (!m_mayRead) m_drainedAt = Clock::now();
}

bool SerialTransport::HasNextCommand() {
    std::lock_guard lock(m_nextCommandMutex);
    return !m_nextCommand.empty();
}

void SerialTransport::WriteNextCommand() {
    std::unique_lock lock(m_nextCommandMutex);
    // A command taken back meanwhile is not written, nor one posted after the owner took
    // the port (the state changes before such a post takes this lock).
    if (m_nextCommand.empty() || GetState() != State::CONNECTED) return;
    std::string command = std::move(m_nextCommand);
    m_nextCommand.clear();
    const bool confidential = std::exchange(m_nextCommandConfidential, false);
    lock.unlock();
    if (confidential)
        QDRM_LOG_DEBUG(kSerialSection, "[%s] DoRead: WRITE next command : <confidential, %zu bytes>", Path(), command.size());
    else
        QDRM_LOG_DEBUG(kSerialSection, "[%s] DoRead: WRITE next command : %s", Path(),
                       PrintableText(lib::LogQuote(command)).c_str());
    boost::system::error_code ec;
    WriteLine(command, confidential, ec);
}

bool SerialTransport::Deliver(std::string_view bytes) {
    if (bytes.find(kEscape) != std::string_view::npos) {
        // The hub shows a live-view screen: Ctrl-C leaves it.
        SendCtrlC();
        return false;
    }
    if (m_lineBufferStale.exchange(false)) m_lineBuffer.Clear();
    const std::uint64_t dropped = m_lineBuffer.DroppedLines();
    // The lines are cut before the owner sees any, so that a body let go of during a call
    // of the owner touches the line buffer (the next body's) no more. Their bytes are copied
    // once, into one text: this runs for every reply of every hub.
    std::string text;
    text.reserve(m_lineBuffer.Pending().size() + bytes.size());
    boost::container::small_vector<std::pair<std::size_t, std::size_t>, 32> lines;
    m_lineBuffer.Append(bytes, [&](std::string_view line) {
        lines.emplace_back(text.size(), line.size());
        text.append(line);
    });
    if (m_lineBuffer.DroppedLines() != dropped)
        QDRM_LOG_WARN("[%s] Dropped a line of more than %zu bytes", Path(), SerialLineBuffer::kDefaultLimit);
    for (const auto& [at, size] : lines) {
        if (Disowned()) return false;
        m_owner.OnSerialReceived(std::string_view(text).substr(at, size));
    }
    return !Disowned();
}

void SerialTransport::RequestTick() {
    m_tickRequested.store(true);
    WakeWorker();
}

int SerialTransport::Write(std::string_view text, boost::system::error_code& ec) { return WriteLine(text, false, ec); }

int SerialTransport::WriteLine(std::string_view text, bool confidential, boost::system::error_code& ec) {
    std::string bytes;
    bytes.reserve(text.size() + 2);
    bytes.append(text).append("\r\r");
    if (Disowned()) {
        ec = boost::system::errc::make_error_code(boost::system::errc::operation_canceled);
        return -1;
    }
    if (confidential)
        QDRM_LOG_DEBUG(kSerialSection, "[%s] Write: <confidential, %zu bytes>", Path(), bytes.size());
    else
        QDRM_LOG_DEBUG(kSerialSection, "[%s] Write: '%s'", Path(), PrintableText(lib::LogQuote(bytes)).c_str());
    const std::ptrdiff_t written = serial::WriteSome(m_handle.load(), bytes, ec);
    if (written > 0) m_bytesSent.fetch_add(static_cast<std::uint64_t>(written));
    if (written < 1 && !ec) ec = {EIO, boost::system::generic_category()};
    if (ec || written < static_cast<std::ptrdiff_t>(bytes.size())) {
        QDRM_LOG_DEBUG(kSerialSection, "[%s] Write %zu bytes failed after %d bytes : %s", Path(), bytes.size(),
                       static_cast<int>(written), ec.message().c_str());
        ResetAfterWriteFailure();
        return -1;
    }
    return static_cast<int>(written);
}

void SerialTransport::SendCtrlC() {
    QDRM_LOG_DEBUG(kSerialSection, "[%s] Sending ^C", Path());
    DirectWrite(std::string_view(&kCtrlC, 1));
    Pause(m_timing.m_afterCtrlC);
    boost::system::error_code ec;
    Write({}, ec);
}

bool SerialTransport::PostCommand(std::string_view command, bool confidential) {
    std::lock_guard lock(m_nextCommandMutex);
    if (!m_nextCommand.empty()) return false;
    m_nextCommand.assign(command);
    m_nextCommandConfidential = confidential;
    WakeWorker();
    return true;
}

bool SerialTransport::ClearNextCommand() {
    std::lock_guard lock(m_nextCommandMutex);
    const bool discarded = !m_nextCommand.empty();
    m_nextCommand.clear();
    m_nextCommandConfidential = false;
    return discarded;
}

bool SerialTransport::IsWorkerRunning() const {
    std::lock_guard lock(m_workerMutex);
    return m_workerActive;
}

bool SerialTransport::HasLateWorker() const {
    std::lock_guard lock(m_workerMutex);
    return std::find(std::begin(m_lateWorker), std::end(m_lateWorker), true) != std::end(m_lateWorker);
}

int SerialTransport::DirectRead(std::string& text, boost::system::error_code& ec) {
    char buffer[1023];
    const std::ptrdiff_t count = serial::ReadSome(m_handle.load(), buffer, sizeof buffer, ec);
    if (count > 0) {
        m_bytesReceived.fetch_add(static_cast<std::uint64_t>(count));
        text.append(buffer, static_cast<std::size_t>(count));
    }
    return static_cast<int>(count);
}

bool SerialTransport::DirectWaitReadable(std::chrono::milliseconds limit) const {
    // A port closed meanwhile has nothing to wait for: the caller's next read says so.
    const int fd = m_handle.load();
    return fd >= 0 && serial::WaitReadable(fd, limit);
}

void SerialTransport::DirectWrite(std::string_view bytes) {
    if (Disowned()) return;
    boost::system::error_code ignored;
    const std::ptrdiff_t written = serial::WriteSome(m_handle.load(), bytes, ignored);
    if (written > 0) m_bytesSent.fetch_add(static_cast<std::uint64_t>(written));
}

bool SerialTransport::InitialiseFirmwareUpdate() {
    m_firmwareHandOff.store(false);
    SetState(State::FIRMWARE_UPDATE_INIT);
    bool workerRuns;
    {
        std::lock_guard lock(m_workerMutex);
        workerRuns = m_workerActive && m_workerThreadID.load() != std::this_thread::get_id();
    }
    if (workerRuns) {
        // The worker closes the port between two of its steps.
        CurrentThread().m_condition.notify_all();
        // The hand-off notifies.
        if (!m_workerSignal.WaitUntil([this] { return m_firmwareHandOff.load(); },
                                      std::chrono::steady_clock::now() + m_timing.m_shutdownWait))
            QDRM_LOG_WARN("[%s] Timed out waiting for the serial worker to let go of the port", Path());
    }
    CloseAndTellDisconnected();
    SetState(State::FIRMWARE_UPDATE);
    if (workerRuns) {
        // Ended before the update can end: a worker still on its way out would take the
        // state the update's end leaves for its owner's start as its own restart.
        // The body's end notifies.
        m_workerSignal.WaitUntil([this] { return !IsWorkerRunning(); },
                                 std::chrono::steady_clock::now() + m_timing.m_shutdownWait);
        // One that is still at work (stuck in a call of its owner) is let go of: it ends
        // once free without acting on the link, and counts as running no more, so that the
        // owner's next start runs a new worker on the other thread.
        std::lock_guard lock(m_workerMutex);
        if (m_workerActive) {
            QDRM_LOG_WARN("[%s] Timed out waiting for the serial worker to end; it is let go of", Path());
            m_workerToken.store(m_workerToken.load() + 1);
            m_lateWorker[m_currentWorker] = true;
            m_workerActive = false;
            m_workerThreadID.store(std::thread::id{});
            // It counts as running no more: what waits for that is told.
            m_workerSignal.Notify();
        }
    }
    return true;
}

bool SerialTransport::EndFirmwareUpdate(bool) {
    if (m_retired.load()) return false;
    QDRM_LOG_DEBUG(kSerialSection, "[%s] SetState: %s -> %s", Path(), GetStateString(GetState()),
                   GetStateString(State::CONNECTING));
    m_state.store(State::CONNECTING, std::memory_order_release);
    m_owner.OnSerialStateChanged();
    return true;
}

void SerialTransport::CloseHandle() {
    if (m_handle.load() < 0) return;
    bool expected = false;
    {
        // A body let go of never closes the port: it may be the next body's.
        std::unique_lock<std::mutex> body;
        if (t_bodyLink == this) body = std::unique_lock(m_workerMutex);
        if (body && Disowned()) return;
        if (!m_closing.compare_exchange_strong(expected, true)) {
            if (body) body.unlock();
            // The other close's end notifies; a close takes no longer than the port's flush.
            m_workerSignal.WaitUntil([this] { return !m_closing.load(); }, Clock::time_point::max());
            return;
        }
    }
    const int fd = m_handle.load();
    if (fd >= 0) {
        try {
            serial::FlushBoth(fd);
            boost::system::error_code ec;
            if (!CloseSerialPortExclusive(fd, ec)) throw boost::system::system_error(ec);
        } catch (const std::exception& e) {
            QDRM_LOG_WARN("Exception closing serial port %s : %s", Path(), e.what());
        }
        m_handle.store(-1);
    }
    m_closing.store(false);
    m_workerSignal.Notify();
}

void SerialTransport::CloseAndTellDisconnected(const boost::system::error_code& ec) {
    CloseHandle();
    // A body let go of tells the owner nothing more.
    if (!Disowned()) m_owner.OnSerialDisconnected(ec);
}

boost::system::error_code SerialTransport::GetLastConnectionError() const {
    std::lock_guard lock(m_lastErrorMutex);
    return m_lastConnectionError;
}

void SerialTransport::SetLastConnectionError(const boost::system::error_code& ec) {
    {
        std::lock_guard lock(m_lastErrorMutex);
        if (m_lastConnectionError == ec) return;
        m_lastConnectionError = ec;
    }
    m_owner.OnSerialStateChanged();
}

}  // namespace qdrm::api
