#include "qdrmapi/device/SerialPortClaim.h"

#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "qdrmlib/Process.h"
#include "qdrmplatform/serial/SerialPort.h"

namespace qdrm::api {

namespace serial = platform::serial;

int OpenSerialPortExclusive(const std::string& path, boost::system::error_code& ec, bool& openFailed) {
    static std::mutex openMutex;
    std::lock_guard lock(openMutex);
    openFailed = false;
    if (lib::ProcessHasFileOpen(::getpid(), path)) {
        // Opening a port that another user in the service has open could disturb its session.
        ec = {EBUSY, boost::system::generic_category()};
        return -1;
    }
    const int fd = serial::OpenDevice(path.c_str(), ec);
    if (fd < 0) {
        openFailed = true;
        return -1;
    }
    if (!serial::TakeExclusiveUse(fd, ec) || !serial::LockExclusive(fd, ec)) {
        boost::system::error_code ignored;
        serial::CloseDevice(fd, ignored);
        return -1;
    }
    return fd;
}

}  // namespace qdrm::api
