#pragma once
// Opening a hub's serial port for one user only. Another program that holds the port
// is the caller's to look for first (PortHolderCheck reads the whole process table
// rarely); a port that this process holds open is refused with EBUSY, found among this
// process's own descriptors alone. That check and the open happen under one lock, so
// two users in the service (a hub's link, the console's pass-through, a firmware
// update) never both open a port (as root, exclusive tty use does not refuse a second
// open), and a lock on the open file keeps other processes out.
#include <boost/system/error_code.hpp>
#include <string>

namespace qdrm::api {

// The open descriptor, or -1 with `ec` set; `openFailed` tells that open itself failed
// (the port is missing or unreadable) rather than the port being in use.
int OpenSerialPortExclusive(const std::string& path, boost::system::error_code& ec, bool& openFailed);

}  // namespace qdrm::api
