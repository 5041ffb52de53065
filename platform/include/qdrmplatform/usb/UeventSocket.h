#pragma once
// The kernel's device events, read from a netlink socket. Only events sent by the
// kernel (or, under a test bed, in its name) with root's credentials are taken.
#include <boost/system/error_code.hpp>

#include "qdrmplatform/usb/Uevent.h"

namespace qdrm::platform {

class UeventSocket {
public:
    UeventSocket() = default;
    ~UeventSocket();
    UeventSocket(const UeventSocket&) = delete;
    UeventSocket& operator=(const UeventSocket&) = delete;

    // Opens a non-blocking socket on the kernel's event group.
    bool Open(boost::system::error_code& ec);
    void Close();
    int Fd() const { return m_fd; }

    enum class Result {
        Event,     // `out` holds one event
        Skipped,   // a message that is not a trusted, whole event
        NoMore,    // nothing waiting
        Overflow,  // events were lost: the socket's buffer ran over
        Failed,    // `ec` says why
    };
    Result Read(Uevent& out, boost::system::error_code& ec);

private:
    int m_fd = -1;
};

}  // namespace qdrm::platform
