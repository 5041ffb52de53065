/*
 * A TCP endpoint that holds either address family in one 16-byte array, with a flag telling which.
 * An IPv4 address uses only the first four bytes, so text conversion and hashing consult the flag
 * before reading them.
 */
#include "qdrmcommon/TcpEndpoint.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

#include "qdrmlib/HashCombine.h"

namespace qdrm::common {

TcpEndpoint TcpEndpoint::V4(const std::array<std::uint8_t, 4>& address, std::uint16_t port) {
    TcpEndpoint endpoint;
    std::copy(address.begin(), address.end(), endpoint.m_address.begin());
    endpoint.m_port = port;
    return endpoint;
}

TcpEndpoint TcpEndpoint::V6(const std::array<std::uint8_t, 16>& address, std::uint16_t port, std::uint32_t scopeId) {
    TcpEndpoint endpoint;
    endpoint.m_address = address;
    endpoint.m_port = port;
    endpoint.m_scopeId = scopeId;
    endpoint.m_v6 = true;
    return endpoint;
}

// Takes numeric addresses only and does no name lookup: "::1" gives an IPv6 endpoint, "localhost"
// gives none.
std::optional<TcpEndpoint> TcpEndpoint::FromLiteral(std::string_view address, std::uint16_t port) {
    // inet_pton needs a terminated string, which a string_view does not guarantee.
    const std::string text(address);
    std::array<std::uint8_t, 4> v4{};
    if (::inet_pton(AF_INET, text.c_str(), v4.data()) == 1) return V4(v4, port);
    std::array<std::uint8_t, 16> v6{};
    if (::inet_pton(AF_INET6, text.c_str(), v6.data()) == 1) return V6(v6, port);
    return std::nullopt;
}

std::string TcpEndpoint::AddressText() const {
    // INET6_ADDRSTRLEN covers the longest IPv6 text with its terminator, and so IPv4 too.
    char text[INET6_ADDRSTRLEN] = {};
    ::inet_ntop(m_v6 ? AF_INET6 : AF_INET, m_address.data(), text, sizeof text);
    return text;
}

std::string TcpEndpoint::ToString() const {
    return m_v6 ? "[" + AddressText() + "]:" + std::to_string(m_port) : AddressText() + ":" + std::to_string(m_port);
}

std::uint64_t HashValue(const TcpEndpoint& endpoint) {
    std::uint64_t seed = 0;
    const auto& bytes = endpoint.AddressBytes();
    // Only the bytes in use are hashed, four or sixteen, together with the family flag.
    lib::hash_combine(seed, endpoint.IsV6(),
                      std::string_view(reinterpret_cast<const char*>(bytes.data()), endpoint.IsV6() ? 16 : 4),
                      endpoint.Port(), endpoint.ScopeId());
    return seed;
}

}  // namespace qdrm::common
