#pragma once
// Whether a peer address is this machine's loopback.
#include <string_view>

#include <boost/asio/ip/address.hpp>

namespace qdrm::http {

// 127.0.0.0/8, ::1, and IPv4-mapped addresses of 127.0.0.0/8.
bool IsLoopbackAddress(const boost::asio::ip::address& address);
// "localhost" in any case, or a loopback address literal (IPv6 with or without brackets).
bool IsLoopbackHostName(std::string_view name);

}  // namespace qdrm::http
