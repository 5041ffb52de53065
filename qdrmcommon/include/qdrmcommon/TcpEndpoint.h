#pragma once
// An IPv4 or IPv6 address with a TCP port, as a plain value. Code that talks to
// Boost.Asio converts with TcpEndpointAsio.h; everything else stays free of Asio.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qdrm::common {

class TcpEndpoint {
public:
    // IPv4 0.0.0.0, port 0.
    TcpEndpoint() = default;
    static TcpEndpoint V4(const std::array<std::uint8_t, 4>& address, std::uint16_t port);
    static TcpEndpoint V6(const std::array<std::uint8_t, 16>& address, std::uint16_t port, std::uint32_t scopeId = 0);
    // A literal address ("127.0.0.1", "::1"); nothing for anything else.
    static std::optional<TcpEndpoint> FromLiteral(std::string_view address, std::uint16_t port);

    bool IsV6() const noexcept { return m_v6; }
    // All 16 bytes for IPv6; the first 4 for IPv4 (the rest zero).
    const std::array<std::uint8_t, 16>& AddressBytes() const noexcept { return m_address; }
    std::uint16_t Port() const noexcept { return m_port; }
    std::uint32_t ScopeId() const noexcept { return m_scopeId; }
    TcpEndpoint WithPort(std::uint16_t port) const noexcept {
        TcpEndpoint copy = *this;
        copy.m_port = port;
        return copy;
    }

    // "127.0.0.1", "::1".
    std::string AddressText() const;
    // "127.0.0.1:5037", "[::1]:5037".
    std::string ToString() const;

    friend bool operator==(const TcpEndpoint&, const TcpEndpoint&) = default;

private:
    std::array<std::uint8_t, 16> m_address{};
    std::uint16_t m_port = 0;
    std::uint32_t m_scopeId = 0;
    bool m_v6 = false;
};

// Only feeds in-memory hashes.
std::uint64_t HashValue(const TcpEndpoint& endpoint);

}  // namespace qdrm::common
