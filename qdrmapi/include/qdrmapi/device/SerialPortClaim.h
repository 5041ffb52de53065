#pragma once
// Opening a hub's serial port for one user only. Another program that holds the port
// is the caller's to look for first (PortHolderCheck reads the whole process table
// rarely). Every user in the service (a hub's link, the console's pass-through, a
// firmware update) takes an exclusive lock on its open file, and locks of two opens
// exclude each other even within one process (as root, exclusive tty use does not
// refuse a second open): a port held is refused with EBUSY at once, with no look at
// any process's descriptors and no lock shared by all hubs' opens.
#include <boost/system/error_code.hpp>
#include <string>

namespace qdrm::api {

// The open descriptor, or -1 with `ec` set; `openFailed` tells that open itself failed
// (the port is missing or unreadable) rather than the port being in use.
int OpenSerialPortExclusive(const std::string& path, boost::system::error_code& ec, bool& openFailed);

}  // namespace qdrm::api
