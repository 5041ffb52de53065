// The operating-system half of the simple serial link: opening a port for exclusive
// use, its raw set-up, and single reads and writes.
#include "LogSections.h"
#include "qdrmapi/device/IDataTransportInterface.h"
#include "qdrmapi/device/SerialPortClaim.h"
#include "qdrmapi/serial/SimpleSerialTransport.h"
#include "qdrmlib/Log.h"
#include "qdrmlib/LogQuote.h"
#include "qdrmlib/Utf8Text.h"
#include "qdrmplatform/serial/SerialPort.h"

namespace qdrm::api {

namespace serial = platform::serial;

bool SimpleSerialTransport::Connect(boost::system::error_code& ec, bool reconnecting) {
    QDRM_LOG_DEBUG("api.serial", "Connect");
    ec.clear();
    lib::ProcessUsingFileInfo holder;
    if (m_portHolders.IsHeld(m_portPath, std::chrono::steady_clock::now(), holder)) {
        // Opening a port that another program uses could disturb that program's session.
        ec = {EBUSY, boost::system::generic_category()};
        return false;
    }
    bool openFailed = false;
    const int fd = OpenSerialPortExclusive(m_portPath, ec, openFailed);
    if (openFailed) {
        QDRM_LOG_WARN("Could not connect to %s : %s", m_portPath.c_str(), ec.message().c_str());
        if (!reconnecting) m_listener.OnSerialConnectFailed(ec);
        Pause(m_timing.m_afterOpenFailed);
        return false;
    }
    if (fd < 0) return false;
    QDRM_LOG_DEBUG("api.serial", "Connect: Port open");
    {
        std::lock_guard lock(m_fdMutex);
        m_fd = fd;
    }
    if (!Setup(ec, m_baudRate.load())) {
        // A port that cannot be set up will not become usable by trying again.
        CloseHandle();
        m_state.store(State::SHUTDOWN);
        return false;
    }
    if (!reconnecting) SetState(State::CONNECTED);
    QDRM_LOG_DEBUG("api.serial", "Connect: configured");
    return true;
}

bool SimpleSerialTransport::Setup(boost::system::error_code& ec, unsigned int baudRate) {
    std::lock_guard lock(m_fdMutex);
    if (m_fd < 0) {
        ec = {EBADF, boost::system::generic_category()};
        return false;
    }
    if (!serial::ConfigureRaw(m_fd, baudRate, ec)) return false;
    m_baudRate.store(baudRate);
    return true;
}

void SimpleSerialTransport::CloseHandle() {
    std::lock_guard lock(m_fdMutex);
    if (m_fd < 0) return;
    serial::FlushBoth(m_fd);
    boost::system::error_code ignored;
    CloseSerialPortExclusive(m_fd, ignored);
    m_fd = -1;
}

int SimpleSerialTransport::WriteImpl(const char* begin, const char* end, boost::system::error_code& ec) {
    const std::string_view bytes(begin, static_cast<std::size_t>(end - begin));
    QDRM_LOG_DEBUG(kRFIDSerialSection, "[%s] Write: '%s'", m_portPath.c_str(),
                   PrintableText(lib::LogQuote(bytes)).c_str());
    std::lock_guard lock(m_fdMutex);
    if (m_fd < 0) {
        ec = {EBADF, boost::system::generic_category()};
        return -1;
    }
    return static_cast<int>(serial::WriteSome(m_fd, bytes, ec));
}

long SimpleSerialTransport::ReadImpl(char* buffer, unsigned long size, boost::system::error_code& ec) {
    ec.clear();
    std::lock_guard lock(m_fdMutex);
    // A port closed meanwhile has nothing to read; whoever closed it set the state.
    if (m_fd < 0) return 0;
    return static_cast<long>(serial::ReadSome(m_fd, buffer, size, ec));
}

}  // namespace qdrm::api
