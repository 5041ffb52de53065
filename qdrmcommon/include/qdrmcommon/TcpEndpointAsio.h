#pragma once
// Conversions between TcpEndpoint and Boost.Asio's TCP endpoint, for the code that
// already talks to Asio. Include it only there.
#include <boost/asio/ip/tcp.hpp>

#include "qdrmcommon/TcpEndpoint.h"

namespace qdrm::common {

inline TcpEndpoint FromAsioEndpoint(const boost::asio::ip::tcp::endpoint& endpoint) {
    const auto address = endpoint.address();
    if (address.is_v6()) {
        const auto v6 = address.to_v6();
        return TcpEndpoint::V6(v6.to_bytes(), endpoint.port(), static_cast<std::uint32_t>(v6.scope_id()));
    }
    return TcpEndpoint::V4(address.to_v4().to_bytes(), endpoint.port());
}

inline boost::asio::ip::tcp::endpoint ToAsioEndpoint(const TcpEndpoint& endpoint) {
    const auto& bytes = endpoint.AddressBytes();
    if (endpoint.IsV6()) return {boost::asio::ip::address_v6(bytes, endpoint.ScopeId()), endpoint.Port()};
    return {boost::asio::ip::address_v4({bytes[0], bytes[1], bytes[2], bytes[3]}), endpoint.Port()};
}

}  // namespace qdrm::common
