/*
 * Receives device events from the kernel over a non-blocking netlink socket and passes each
 * message to ParseUevent. Open has to succeed before Read, which takes one message per call;
 * Skipped drops just that message, while NoMore says that none is waiting. Overflow reports that
 * events were lost because the socket's buffer was full. The output holds a usable event only
 * after Result::Event.
 */
#include "qdrmplatform/usb/UeventSocket.h"

#include <linux/netlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

namespace qdrm::platform {

namespace {

constexpr unsigned kKernelEventGroup = 1;
constexpr int kReceiveBuffer = 1 << 20;

boost::system::error_code LastError() { return {errno, boost::system::generic_category()}; }

}  // namespace

UeventSocket::~UeventSocket() { Close(); }

bool UeventSocket::Open(boost::system::error_code& ec) {
    Close();
    m_fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_KOBJECT_UEVENT);
    if (m_fd < 0) {
        ec = LastError();
        return false;
    }
    sockaddr_nl address{};
    address.nl_family = AF_NETLINK;
    address.nl_groups = kKernelEventGroup;
    // Asks for the sender's credentials with each message; Read skips a message that comes without
    // them.
    const int on = 1;
    if (::bind(m_fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::setsockopt(m_fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) != 0) {
        // Taken before Close, whose system call may change errno.
        ec = LastError();
        Close();
        return false;
    }
    // A burst (a hub with many devices plugged in) must not overflow the socket; a
    // smaller buffer only means an earlier full check.
    ::setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &kReceiveBuffer, sizeof kReceiveBuffer);
    ec.clear();
    return true;
}

void UeventSocket::Close() {
    if (m_fd >= 0) ::close(m_fd);
    // With the descriptor reset, a second Close does nothing instead of closing a number that may
    // have been reused since.
    m_fd = -1;
}

UeventSocket::Result UeventSocket::Read(Uevent& out, boost::system::error_code& ec) {
    // The extra byte lets a message one byte over the limit arrive whole and be refused by
    // ParseUevent; a longer one is flagged MSG_TRUNC.
    std::uint8_t buffer[kMaxUeventSize + 1];
    // Aligned because the control header is read in place through a cmsghdr pointer.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
    sockaddr_nl sender{};
    iovec part{buffer, sizeof buffer};
    msghdr message{};
    message.msg_name = &sender;
    message.msg_namelen = sizeof sender;
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    ssize_t length;
    do {
        length = ::recvmsg(m_fd, &message, 0);
    } while (length < 0 && errno == EINTR);
    if (length < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) return Result::NoMore;
        if (errno == ENOBUFS) return Result::Overflow;
        ec = LastError();
        return Result::Failed;
    }
    // Only the kernel (port 0) speaks with root's credentials on this group; anything
    // else, or a message cut short, is no event.
    constexpr socklen_t kSenderKnown = offsetof(sockaddr_nl, nl_pid) + sizeof sender.nl_pid;
    // The sender address starts zeroed, so a port of 0 means the kernel only if recvmsg filled the
    // address at least through nl_pid; the length test makes sure of that.
    if ((message.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) != 0 || message.msg_namelen < kSenderKnown ||
        sender.nl_pid != 0)
        return Result::Skipped;
    const cmsghdr* header = CMSG_FIRSTHDR(&message);
    if (!header || header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_CREDENTIALS) return Result::Skipped;
    ucred credentials;
    std::memcpy(&credentials, CMSG_DATA(header), sizeof credentials);
    if (credentials.uid != 0) return Result::Skipped;
    if (!ParseUevent(std::span<const std::uint8_t>(buffer, static_cast<std::size_t>(length)), out))
        return Result::Skipped;
    return Result::Event;
}

}  // namespace qdrm::platform
