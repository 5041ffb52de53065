/*
 * Runs a serial port on its own thread, which opens and configures it, then reads until stopped
 * and reports bytes and state changes to the listener. Write runs on the caller's thread and
 * reaches the port through m_handle, where -1 means none is open.
 */
#include "qdrmapi/device/SimpleSerialTransport.h"

#include <cerrno>
#include <thread>
#include <utility>

#include "qdrmapi/device/SerialPortClaim.h"
#include "qdrmplatform/serial/SerialPort.h"

namespace qdrm::api {

namespace serial = platform::serial;

SimpleSerialTransport::SimpleSerialTransport(IDataTransportInterface& listener, std::string path, unsigned baud,
                                             std::chrono::milliseconds readWait)
    : m_listener(listener), m_path(std::move(path)), m_baud(baud), m_readWait(readWait),
      m_thread("%s:SimpleSerialTransport", m_path.c_str()) {
    m_thread.Start([this] { Run(); });
}

SimpleSerialTransport::~SimpleSerialTransport() { Shutdown(); }

void SimpleSerialTransport::Shutdown() {
    // The thread is stopped first because Run reads through its own copy of the descriptor.
    m_thread.Stop();
    Close();
}

void SimpleSerialTransport::Close() {
    // The exchange hands the descriptor to one caller, so the destructor after an explicit
    // Shutdown does not close it twice.
    const int fd = m_handle.exchange(-1);
    if (fd < 0) return;
    boost::system::error_code ignored;
    serial::CloseDevice(fd, ignored);
}

int SimpleSerialTransport::Write(std::string_view bytes, boost::system::error_code& ec) {
    const int fd = m_handle.load();
    if (fd < 0) {
        ec = {ENOTCONN, boost::system::generic_category()};
        return -1;
    }
    // A port whose buffer stays full for a second is given up on.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    std::size_t written = 0;
    while (written < bytes.size()) {
        const std::ptrdiff_t n = serial::WriteSome(fd, bytes.substr(written), ec);
        if (n < 0) {
            // The deadline spans the whole call and is not extended by progress; on -1 some bytes
            // may already be written.
            if (ec.value() != EAGAIN || std::chrono::steady_clock::now() > deadline) return -1;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            continue;
        }
        written += static_cast<std::size_t>(n);
    }
    ec.clear();
    return static_cast<int>(written);
}

void SimpleSerialTransport::Run() {
    boost::system::error_code ec;
    bool openFailed = false;
    const int fd = OpenSerialPortExclusive(m_path, ec, openFailed);
    if (fd < 0 || !serial::ConfigureRaw(fd, m_baud, ec)) {
        // The descriptor is not in m_handle yet, so Close would not find it; the separate error
        // code keeps the cause for the listener.
        if (fd >= 0) {
            boost::system::error_code ignored;
            serial::CloseDevice(fd, ignored);
        }
        m_listener.OnSerialConnectFailed(ec);
        return;
    }
    // Stored before the notice, so that the listener can write from within OnSerialConnected.
    m_handle.store(fd);
    m_listener.OnSerialConnected();
    char buffer[1024];
    while (!m_thread.m_stop.load()) {
        if (!serial::WaitReadable(fd, m_readWait)) continue;
        const std::ptrdiff_t n = serial::ReadSome(fd, buffer, sizeof buffer, ec);
        // The view points into the local buffer, which the next read overwrites.
        if (n > 0) m_listener.OnSerialReceived(std::string_view(buffer, static_cast<std::size_t>(n)));
        if (n < 0) {
            // The hub went away; Shutdown closes the port.
            m_listener.OnSerialDisconnected(ec);
            return;
        }
    }
}

}  // namespace qdrm::api
