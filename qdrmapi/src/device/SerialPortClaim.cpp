#include "qdrmapi/device/SerialPortClaim.h"

#include <cerrno>

#include "qdrmplatform/serial/SerialPort.h"

namespace qdrm::api {

namespace serial = platform::serial;

int OpenSerialPortExclusive(const std::string& path, boost::system::error_code& ec, bool& openFailed) {
    openFailed = false;
    const int fd = serial::OpenDevice(path.c_str(), ec);
    if (fd < 0) {
        openFailed = true;
        return -1;
    }
    // The lock comes first: a user refused here has changed nothing on the port. Locks
    // of two open descriptions exclude each other within one process too.
    if (!serial::LockExclusive(fd, ec) || !serial::TakeExclusiveUse(fd, ec)) {
        if (ec == boost::system::errc::operation_would_block) ec = {EBUSY, boost::system::generic_category()};
        boost::system::error_code ignored;
        serial::CloseDevice(fd, ignored);
        return -1;
    }
    return fd;
}

}  // namespace qdrm::api
