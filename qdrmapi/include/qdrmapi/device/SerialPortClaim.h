#pragma once
// Opening a hub's serial port for one user only. Another program that holds the port
// is the caller's to look for first (PortHolderCheck reads the whole process table
// rarely). Within the service (a hub's link, the console's pass-through) a port held is
// refused with EBUSY before it is opened, from a list of the ports held, with no look at
// any descriptors; each user also takes an exclusive lock on its open file, which keeps
// out programs that take the same lock.
#include <boost/system/error_code.hpp>
#include <string>

namespace qdrm::api {

// The open descriptor, or -1 with `ec` set; `openFailed` tells that open itself failed
// (the port is missing or unreadable) rather than the port being in use.
int OpenSerialPortExclusive(const std::string& path, boost::system::error_code& ec, bool& openFailed);

// Closes a descriptor opened above and lets its port go.
bool CloseSerialPortExclusive(int fd, boost::system::error_code& ec);

}  // namespace qdrm::api
