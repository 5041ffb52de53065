#pragma once
// A small serial link for devices that are not hubs (RFID readers, the status console's
// pass-through): it keeps one port open on a thread of its own, reconnects when the
// port fails, cuts what it reads into lines (or, in raw mode, passes chunks through) and
// hands them to its listener, and writes commands. No command queue, no replies matched
// to commands.
//
// The descriptor and the state are shared between the link's thread and the threads
// that write or shut it down: every read, write, open and close of the descriptor
// happens under one lock; -1 means closed.
#include <atomic>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "qdrmapi/device/PortHolderCheck.h"
#include "qdrmapi/serial/SimpleLineSplitter.h"
#include "qdrmlib/ThreadBits.h"

namespace qdrm::api {

class IDataTransportInterface;

// The link's pauses and limits; tests shorten them.
struct SimpleSerialTransportTiming {
    // After a failed attempt to open the port.
    std::chrono::milliseconds m_connectRetry{500};
    // Added when opening itself failed.
    std::chrono::milliseconds m_afterOpenFailed{100};
    // The longest wait for bytes before the thread looks at its state again.
    std::chrono::milliseconds m_idle{10};
    // The longest line; longer ones are dropped, with a warning once each has ended.
    std::size_t m_maxLineLength = 4096;
};

class SimpleSerialTransport {
public:
    enum class State : std::int32_t {
        NONE = 0,
        CONNECTING = 1,
        CONNECTED = 2,
        RECONNECTING = 3,
        DISCONNECTED = 4,
        SHUTDOWN = 5,
    };
    using Timing = SimpleSerialTransportTiming;

    // Starts connecting at once, on the link's own thread; when `start` is false, at Start.
    SimpleSerialTransport(IDataTransportInterface& listener, const char* portPath, unsigned int baudRate,
                          const Timing& timing = Timing(), bool start = true);
    virtual ~SimpleSerialTransport();
    SimpleSerialTransport(const SimpleSerialTransport&) = delete;
    SimpleSerialTransport& operator=(const SimpleSerialTransport&) = delete;

    // Starts the link's thread: once, and not after Shutdown.
    void Start();
    virtual bool Init(bool) { return true; }
    // Closes the port and ends the thread; a second caller meanwhile waits for the first.
    virtual void Shutdown();
    // The bytes [begin, end), followed by two carriage returns outside raw mode: the
    // count sent (line ends included), or -1 when the write failed (the link then
    // reconnects). After Shutdown nothing is sent and the count is returned.
    virtual int Write(const char* begin, const char* end, boost::system::error_code& ec);
    int Write(std::string_view text, boost::system::error_code& ec) {
        return Write(text.data(), text.data() + text.size(), ec);
    }
    virtual bool IsReady() const { return GetState() == State::CONNECTED; }
    virtual bool IsOpen() const;
    virtual bool IsClosed() const { return !IsOpen(); }

    // Closes the port and opens it again (the reconnecting form of Connect).
    bool ReOpen(boost::system::error_code& ec);

    State GetState() const noexcept { return m_state.load(); }
    const std::string& GetPortPath() const noexcept { return m_portPath; }
    unsigned int GetBaudRate() const noexcept { return m_baudRate.load(); }

    // The operating-system half. WriteImpl sends the bytes unchanged, once.
    bool Connect(boost::system::error_code& ec, bool reconnecting);
    bool Setup(boost::system::error_code& ec, unsigned int baudRate);
    void CloseHandle();
    int WriteImpl(const char* begin, const char* end, boost::system::error_code& ec);
    // Up to `size` bytes: the count, 0 when nothing is waiting or the port is closed, -1
    // with the error (a port that hung up reads as the error EIO).
    long ReadImpl(char* buffer, unsigned long size, boost::system::error_code& ec);

    // Reads are passed through as chunks and writes sent unchanged.
    std::atomic<bool> m_rawMode{false};

private:
    void Run();
    void Step();
    void ReadOnce();
    void SplitLines(std::string_view bytes);
    // The warning for a line dropped for its length (nothing for 0 bytes).
    void ReportDropped(std::size_t bytes);
    void DeliverLine(std::string_view line);
    // Logs every change; entering CONNECTED first writes an empty text and tells the listener.
    void SetState(State state);
    // The port failed: closed, DISCONNECTED, and the listener told.
    void Disconnected(const boost::system::error_code& error);
    void Pause(std::chrono::milliseconds duration);

    IDataTransportInterface& m_listener;
    const std::string m_portPath;
    const Timing m_timing;
    std::atomic<unsigned int> m_baudRate;
    std::atomic<State> m_state{State::NONE};
    std::atomic<bool> m_started{false};
    SimpleLineSplitter m_lines;  // the thread's alone
    PortHolderCheck m_portHolders;  // the thread's alone: another program that holds the port
    mutable std::mutex m_fdMutex;
    int m_fd = -1;
    // Ends the thread's wait for bytes early.
    int m_wake = -1;
    std::atomic<bool> m_shuttingDown{false};
    lib::ThreadBits m_thread;
};

// "NONE", "CONNECTING", "CONNECTED", "RECONNECTING", "DISCONNECTED", "SHUTDOWN"; any
// other value "<invalid>".
const char* GetStateString(SimpleSerialTransport::State state);

}  // namespace qdrm::api
