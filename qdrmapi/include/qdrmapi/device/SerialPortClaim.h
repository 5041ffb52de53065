#pragma once
// Opening a hub's serial port for one user only. A port that any process holds open,
// this one included, is refused with EBUSY; the check and the open happen under one
// lock of this process, so two links of the service never both open a port (as root,
// exclusive tty use does not refuse a second open), and a lock on the open file keeps
// other processes out.
#include <boost/system/error_code.hpp>
#include <string>

namespace qdrm::api {

// The open descriptor, or -1 with `ec` set; `openFailed` tells that open itself failed
// (the port is missing or unreadable) rather than the port being in use.
int OpenSerialPortExclusive(const std::string& path, boost::system::error_code& ec, bool& openFailed);

}  // namespace qdrm::api
