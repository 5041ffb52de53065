#pragma once
// Whether a peer address is this machine's loopback.
#include <boost/asio/ip/address.hpp>

namespace qdrm::http {

// 127.0.0.0/8, ::1, and IPv4-mapped addresses of 127.0.0.0/8.
bool IsLoopbackAddress(const boost::asio::ip::address& address);

}  // namespace qdrm::http
