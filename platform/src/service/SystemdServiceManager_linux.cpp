/*
 * Reports service state to systemd as datagrams to the Unix socket named in NOTIFY_SOCKET. CheckIn
 * reads the variable, tests the socket and stores its address; Notify sends to that address and
 * fails with ENOTCONN while none is stored. Each send opens and closes its own socket, so the
 * address is all that is kept between calls.
 */
#include <sys/socket.h>

#include "qdrmplatform/ErrnoCode.h"
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "qdrmplatform/ErrnoCode.h"
#include "qdrmplatform/service/ServiceManager.h"

namespace qdrm::platform {

namespace {

// A path, or an abstract name written with a leading '@' that stands for the NUL byte.
bool MakeAddress(std::string_view address, sockaddr_un& socketAddress, socklen_t& length,
                 boost::system::error_code& ec) {
    socketAddress = {};
    socketAddress.sun_family = AF_UNIX;
    if (address.size() < 2 || (address[0] != '/' && address[0] != '@')) {
        ec = ErrnoCode(EINVAL);
        return false;
    }
    // A path needs one byte for its closing NUL, an abstract name does not. With the 108 bytes of
    // Linux, a path may have 107 characters and an abstract name 108, its '@' included.
    if (address.size() > sizeof socketAddress.sun_path - (address[0] == '/' ? 1 : 0)) {
        ec = ErrnoCode(ENAMETOOLONG);
        return false;
    }
    std::memcpy(socketAddress.sun_path, address.data(), address.size());
    if (address[0] == '@') socketAddress.sun_path[0] = '\0';
    // Every counted byte is part of an abstract name, so padding must stay out. With sun_path at
    // offset 2, "/run/x" gives 2 + 6 + 1 = 9 and "@abc" gives 2 + 4 = 6.
    length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address.size() + (address[0] == '/' ? 1 : 0));
    return true;
}

}  // namespace

bool SendServiceNotification(std::string_view address, std::string_view state, boost::system::error_code& ec) {
    sockaddr_un socketAddress;
    socklen_t length = 0;
    if (!MakeAddress(address, socketAddress, length, ec)) return false;
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        ec = ErrnoCode(errno);
        return false;
    }
    const ssize_t sent = ::sendto(fd, state.data(), state.size(), MSG_NOSIGNAL,
                                  reinterpret_cast<const sockaddr*>(&socketAddress), length);
    // Kept now because close may overwrite errno.
    const int error = errno;
    ::close(fd);
    if (sent < 0 || static_cast<std::size_t>(sent) != state.size()) {
        ec = ErrnoCode(sent < 0 ? error : EMSGSIZE);
        return false;
    }
    return true;
}

bool SystemdServiceManager::CheckIn(boost::system::error_code& ec) {
    ec.clear();
    m_socketAddress.clear();
    const char* address = std::getenv("NOTIFY_SOCKET");
    // Returns false with ec clear, which tells "no notification wanted" from an address that does
    // not work.
    if (address == nullptr || *address == '\0') return false;
    sockaddr_un socketAddress;
    socklen_t length = 0;
    if (!MakeAddress(address, socketAddress, length, ec)) return false;
    // Only a socket that takes datagrams counts: without one READY=1 never arrives, and
    // systemd would end the service for it anyway.
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        ec = ErrnoCode(errno);
        return false;
    }
    // Connecting a datagram socket sends nothing; it only checks that the address exists and has a
    // matching type.
    const int connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&socketAddress), length);
    const int error = errno;
    ::close(fd);
    if (connected != 0) {
        ec = ErrnoCode(error);
        return false;
    }
    m_socketAddress = address;
    return true;
}

bool SystemdServiceManager::Notify(std::string_view state, boost::system::error_code& ec) {
    if (m_socketAddress.empty()) {
        ec = ErrnoCode(ENOTCONN);
        return false;
    }
    return SendServiceNotification(m_socketAddress, state, ec);
}

}  // namespace qdrm::platform
