#include "qdrmapi/device/SerialPortClaim.h"

#include <sys/stat.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <utility>

#include "qdrmplatform/serial/SerialPort.h"

namespace qdrm::api {

namespace serial = platform::serial;

namespace {

// A port by the file it names, so that a link to it is the same port.
using ClaimedPortId = std::pair<dev_t, ino_t>;

// The ports this process's users hold open. A second user is refused before it opens the
// port at all (an open can disturb the session on it), with no look at any descriptors.
struct HeldPortList {
    std::mutex mutex;
    std::set<ClaimedPortId> held;
    std::map<int, ClaimedPortId> byDescriptor;
};

// Never destroyed: a link may close its port while the program ends.
HeldPortList& HeldPorts() {
    static auto* claims = new HeldPortList;
    return *claims;
}

void LetPortGo(const ClaimedPortId& id) {
    auto& claims = HeldPorts();
    std::lock_guard lock(claims.mutex);
    claims.held.erase(id);
}

}  // namespace

int OpenSerialPortExclusive(const std::string& path, boost::system::error_code& ec, bool& openFailed) {
    openFailed = false;
    struct stat info{};
    if (::stat(path.c_str(), &info) != 0) {
        ec = {errno, boost::system::generic_category()};
        openFailed = true;
        return -1;
    }
    const ClaimedPortId id{info.st_dev, info.st_ino};
    auto& claims = HeldPorts();
    {
        std::lock_guard lock(claims.mutex);
        if (!claims.held.insert(id).second) {
            ec = {EBUSY, boost::system::generic_category()};
            return -1;
        }
    }
    const int fd = serial::OpenDevice(path.c_str(), ec);
    if (fd < 0) {
        LetPortGo(id);
        openFailed = true;
        return -1;
    }
    // The lock also keeps out a user in another program that takes it, and is taken before
    // anything touches the port.
    if (!serial::LockExclusive(fd, ec) || !serial::TakeExclusiveUse(fd, ec)) {
        if (ec == boost::system::errc::operation_would_block) ec = {EBUSY, boost::system::generic_category()};
        boost::system::error_code ignored;
        serial::CloseDevice(fd, ignored);
        LetPortGo(id);
        return -1;
    }
    std::lock_guard lock(claims.mutex);
    claims.byDescriptor[fd] = id;
    return fd;
}

bool CloseSerialPortExclusive(int fd, boost::system::error_code& ec) {
    auto& claims = HeldPorts();
    std::optional<ClaimedPortId> id;
    {
        std::lock_guard lock(claims.mutex);
        if (const auto found = claims.byDescriptor.find(fd); found != claims.byDescriptor.end()) {
            id = found->second;
            claims.byDescriptor.erase(found);
        }
    }
    // The port is let go only once closed; its descriptor number may be reused at once.
    const bool closed = serial::CloseDevice(fd, ec);
    if (id) LetPortGo(*id);
    return closed;
}

}  // namespace qdrm::api
