// The link's thread, its states, line splitting and writing.
#include "qdrmapi/serial/SimpleSerialTransport.h"

#include <thread>

#include "LogSections.h"
#include "qdrmapi/device/IDataTransportInterface.h"
#include "qdrmlib/Log.h"
#include "qdrmlib/LogQuote.h"
#include "qdrmlib/Utf8Text.h"
#include "qdrmplatform/serial/SerialPort.h"

namespace qdrm::api {

namespace {

constexpr std::size_t kReadBuffer = 2048;
// Only reserved in advance; a longer text still fits, at the cost of an allocation.
constexpr std::size_t kWriteCapacity = 1024;

}  // namespace

const char* GetStateString(SimpleSerialTransport::State state) {
    switch (state) {
        case SimpleSerialTransport::State::NONE: return "NONE";
        case SimpleSerialTransport::State::CONNECTING: return "CONNECTING";
        case SimpleSerialTransport::State::CONNECTED: return "CONNECTED";
        case SimpleSerialTransport::State::RECONNECTING: return "RECONNECTING";
        case SimpleSerialTransport::State::DISCONNECTED: return "DISCONNECTED";
        case SimpleSerialTransport::State::SHUTDOWN: return "SHUTDOWN";
    }
    // Reached only for a value outside the enumeration.
    return "<invalid>";
}

SimpleSerialTransport::SimpleSerialTransport(IDataTransportInterface& listener, const char* portPath,
                                             unsigned int baudRate, const Timing& timing, bool start)
    : m_listener(listener),
      m_portPath(portPath ? portPath : ""),
      m_timing(timing),
      m_baudRate(baudRate),
      m_lines(timing.m_maxLineLength),
      m_wake(platform::serial::OpenWakeHandle()),
      m_thread("%s:SimpleSerialTransport", m_portPath.c_str()) {
    QDRM_LOG_DEBUG(kRFIDSerialSection, "new SimpleSerialTransport(%s)", m_portPath.c_str());
    // Set before the thread can run, because Step does nothing in state NONE.
    SetState(State::CONNECTING);
    if (start) Start();
}

void SimpleSerialTransport::Start() {
    // The exchange lets one caller through, so there is never a second thread, and a link that was
    // shut down is not started again.
    if (GetState() == State::SHUTDOWN || m_started.exchange(true)) return;
    // No thread, nothing started: the next Start tries again.
    if (!m_thread.Start([this] { Run(); })) m_started.store(false);
}

SimpleSerialTransport::~SimpleSerialTransport() {
    QDRM_LOG_DEBUG(kRFIDSerialSection, "~SimpleSerialTransport(%s)", m_portPath.c_str());
    CloseHandle();
    platform::serial::Wake(m_wake);
    m_thread.Stop();
    // The wake handle goes last, since the thread may be waiting on it until it has stopped.
    platform::serial::CloseWakeHandle(m_wake);
}

void SimpleSerialTransport::Run() {
    while (!m_thread.m_stop.load() && GetState() != State::SHUTDOWN) Step();
    // Counts the bytes of an overlong line whose end never came, which would otherwise go
    // unreported.
    ReportDropped(m_lines.Discarded());
}

// Does one piece of work for the present state and returns, so that Run looks at the stop flag
// between any two.
void SimpleSerialTransport::Step() {
    switch (GetState()) {
        case State::CONNECTING:
        case State::RECONNECTING: {
            boost::system::error_code ec;
            ReportDropped(m_lines.Discarded());
            // The start of a line from the old connection must not join the first line of the new
            // one: "123" before the break and "456" after it would read as 123456.
            m_lines.Clear();
            if (!Connect(ec, false)) {
                QDRM_LOG_WARN("[%s] Could not connect to serial : %s", m_portPath.c_str(), ec.message().c_str());
                // Keeps an absent port from being tried in a tight loop; a stop ends the wait
                // early.
                Pause(m_timing.m_connectRetry);
            }
            return;
        }
        case State::CONNECTED: ReadOnce(); return;
        // The next Step makes the attempt to connect.
        case State::DISCONNECTED: SetState(State::RECONNECTING); return;
        case State::NONE:
        case State::SHUTDOWN: return;
    }
}

void SimpleSerialTransport::ReadOnce() {
    int fd = -1;
    {
        std::lock_guard lock(m_fdMutex);
        // Copied under the lock, because a write or shutdown on another thread may close the
        // descriptor at any moment.
        fd = m_fd;
    }
    // Without a descriptor there is nothing to wait on, so the pause keeps Run from spinning.
    if (fd < 0) return Pause(m_timing.m_idle);
    // The wait itself reads nothing: what is read is read under the lock, from the
    // descriptor open then (only this thread opens one).
    if (!platform::serial::WaitReadable(fd, m_wake, m_timing.m_idle)) return;

    char buffer[kReadBuffer];
    boost::system::error_code ec;
    const long n = ReadImpl(buffer, sizeof buffer - 1, ec);
    // The link may have been dropped or shut down during the wait or the read; such bytes no
    // longer belong to a live connection.
    if (n > 0 && GetState() != State::CONNECTED) {
        QDRM_LOG_WARN("Discarding %d bytes", static_cast<int>(n));
        return;
    }
    if (n < 0) {
        QDRM_LOG_DEBUG(kRFIDSerialSection, "DoRead: failed : %s", ec.message().c_str());
        return Disconnected(ec);
    }
    // Zero bytes are no error: the link stays connected and the next Step waits again.
    if (n == 0) return;
    const std::string_view bytes(buffer, static_cast<std::size_t>(n));
    QDRM_LOG_DEBUG(kRFIDSerialSection, "[%s] DoRead: got %d bytes : '%s'", m_portPath.c_str(), static_cast<int>(n),
                   PrintableText(lib::LogQuote(bytes)).c_str());
    // In raw mode the listener gets each chunk as it was read, at most 2047 bytes, with no regard
    // to line ends.
    if (m_rawMode.load()) return m_listener.OnSerialReceived(bytes);
    SplitLines(bytes);
}

void SimpleSerialTransport::SplitLines(std::string_view bytes) {
    // A device that sends no line end for megabytes is one fault: told once, when its
    // line ends.
    m_lines.Append(
        bytes, [this](std::string_view line) { DeliverLine(line); },
        [this](std::size_t dropped) { ReportDropped(dropped); });
}

void SimpleSerialTransport::ReportDropped(std::size_t bytes) {
    // Step and Run report without asking first whether anything was dropped, so zero stays silent.
    if (bytes == 0) return;
    QDRM_LOG_WARN("[%s] Dropped %zu bytes without a line end within %zu bytes", m_portPath.c_str(), bytes,
                  m_timing.m_maxLineLength);
}

void SimpleSerialTransport::DeliverLine(std::string_view line) {
    QDRM_LOG_DEBUG(kRFIDSerialSection, "OnSimpleSerialReceived: %u bytes : '%s'", static_cast<unsigned>(line.size()),
                   PrintableText(lib::LogQuote(line)).c_str());
    m_listener.OnSerialReceived(line);
}

// Setting the present state again does nothing. The final loop reloads `old` whenever another
// thread got in first: if that thread stored SHUTDOWN, the loop ends and the new state is not
// stored.
void SimpleSerialTransport::SetState(State state) {
    State old = GetState();
    if (old == state) return;
    QDRM_LOG_DEBUG(kRFIDSerialSection, "%s SetState: %s -> %s", m_portPath.c_str(), GetStateString(old), GetStateString(state));
    if (state == State::CONNECTED) {
        // The device shows its prompt once it sees the line ends; a port that fails at
        // once is already on its way to reconnecting.
        boost::system::error_code ec;
        // With null pointers only the line ends are sent. On failure Write has already gone
        // through Disconnected, which set DISCONNECTED; returning here keeps CONNECTED from
        // overwriting it.
        if (Write(nullptr, nullptr, ec) < 0) return;
        // Told before the new state is stored, so GetState still gives the earlier one inside this
        // call.
        m_listener.OnSerialConnected();
    }
    // A shutdown on another thread meanwhile stays.
    while (old != State::SHUTDOWN || state == State::SHUTDOWN)
        if (m_state.compare_exchange_weak(old, state)) return;
}

// Returns the number of bytes sent, line ends included, or -1: five characters give 7, or 5 in raw
// mode.
int SimpleSerialTransport::Write(const char* begin, const char* end, boost::system::error_code& ec) {
    ec.clear();
    std::string text;
    text.reserve(kWriteCapacity);
    if (begin && end > begin) text.assign(begin, end);
    if (!m_rawMode.load()) text += "\r\r";
    const int length = static_cast<int>(text.size());
    // A link that was shut down sends nothing, and fails nothing.
    if (m_thread.m_stop.load() || m_shuttingDown.load() || GetState() == State::SHUTDOWN) return length;
    const int written = WriteImpl(text.data(), text.data() + text.size(), ec);
    // A partial write counts as a failure too, since the device would hold half a command. It may
    // come without an error code, hence the EIO.
    if (written < 0 || written < length) {
        if (!ec) ec = {EIO, boost::system::generic_category()};
        QDRM_LOG_DEBUG(kRFIDSerialSection, "[%s] Write: failed : %s", m_portPath.c_str(), ec.message().c_str());
        Disconnected(ec);
        return -1;
    }
    return length;
}

// Runs on whichever thread met the failure, the reading one or a writer. The handle is closed
// before the state changes, and the listener hears of it last. After a shutdown the state stays
// SHUTDOWN.
void SimpleSerialTransport::Disconnected(const boost::system::error_code& error) {
    CloseHandle();
    SetState(State::DISCONNECTED);
    m_listener.OnSerialDisconnected(error);
}

bool SimpleSerialTransport::ReOpen(boost::system::error_code& ec) {
    CloseHandle();
    return Connect(ec, true);
}

bool SimpleSerialTransport::IsOpen() const {
    std::lock_guard lock(m_fdMutex);
    return m_fd >= 0;
}

// The wait goes back to sleep on a spurious wakeup and ends before its time only when the stop
// flag is set.
void SimpleSerialTransport::Pause(std::chrono::milliseconds duration) {
    std::unique_lock lock(m_thread.m_conditionMutex);
    m_thread.m_condition.wait_for(lock, duration, [this] { return m_thread.m_stop.load(); });
}

// The first caller does the work while others wait in steps of 5 ms until it is done, so the
// thread is stopped when any of them returns. The flag is lowered at the end, so a later call goes
// through the steps again.
void SimpleSerialTransport::Shutdown() {
    QDRM_LOG_DEBUG(kRFIDSerialSection, "[%s] Shutdown", m_portPath.c_str());
    bool expected = false;
    if (!m_shuttingDown.compare_exchange_strong(expected, true)) {
        QDRM_LOG_DEBUG(kRFIDSerialSection, "[%s] Shutdown: Another thread already running this - waiting for it to finish",
                       m_portPath.c_str());
        while (m_shuttingDown.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    } else {
        // The state comes first: once it is SHUTDOWN, Run ends its loop instead of reconnecting
        // when the handle closes, and Write sends nothing more.
        SetState(State::SHUTDOWN);
        m_listener.OnSerialDisconnected({});
        QDRM_LOG_DEBUG(kRFIDSerialSection, "[%s] Shutdown: Closing handle", m_portPath.c_str());
        CloseHandle();
        QDRM_LOG_DEBUG(kRFIDSerialSection, "[%s] Shutdown: Stopping thread", m_portPath.c_str());
        // Ends a wait for data at once, so that stopping does not last until the idle time has
        // passed.
        platform::serial::Wake(m_wake);
        m_thread.Stop();
        m_shuttingDown.exchange(false);
    }
    QDRM_LOG_DEBUG(kRFIDSerialSection, "[%s] Shutdown: done", m_portPath.c_str());
}

}  // namespace qdrm::api
