#pragma once
// How a hub (or another peer) is reached: a local serial port, a TCP peer, or a
// dynamic composite of several hubs. A plain value, used as the key of ordered maps
// and shown in log lines by its text form.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qdrmcommon/TcpEndpoint.h"

namespace qdrm::common {

class ConnectionDescriptor {
public:
    enum class Type : std::int32_t {
        Null = 0,
        UnitTest = 1,
        Serial = 2,    // the address is the serial device path
        Socket = 3,    // the address is a host name or literal; the endpoint the resolved peer
        Dynamic = 4,   // the dynamic addresses name the member hubs
    };

    ConnectionDescriptor() = default;
    ConnectionDescriptor(Type type, std::string_view address) : m_type(type), m_address(address) {}
    ConnectionDescriptor(const TcpEndpoint& endpoint, std::string_view address)
        : m_type(Type::Socket), m_endpoint(endpoint), m_address(address) {}
    ConnectionDescriptor(const ConnectionDescriptor&) = default;
    ConnectionDescriptor& operator=(const ConnectionDescriptor&) = default;
    // A moved-from descriptor is a null one with no texts.
    ConnectionDescriptor(ConnectionDescriptor&& other) noexcept { swap(other); }
    ConnectionDescriptor& operator=(ConnectionDescriptor&& other) noexcept;
    ~ConnectionDescriptor() = default;

    void swap(ConnectionDescriptor& other) noexcept;
    friend void swap(ConnectionDescriptor& a, ConnectionDescriptor& b) noexcept { a.swap(b); }

    // Makes the descriptor Dynamic and appends the two member addresses.
    void SetDynamicAddresses(std::string_view first, std::string_view second);
    // Makes the descriptor Dynamic and appends one member address.
    void AddDynamicAddress(std::string_view address);

    // Looks the address up as a host name (5 attempts, 10 ms apart) and stores the
    // last IPv6 result, or else the last IPv4 one, with `port`. False, with the
    // endpoint unchanged, when nothing resolved (a WARN line tells why).
    bool Resolve(std::uint16_t port);

    // Replaces `out` with "{ Descriptor Serial /dev/cu.usbmodem1 }" and the like;
    // the password never appears. An unknown type leaves `out` unchanged.
    template <typename Text>
    const char* ToString(Text& out) const;

    Type GetType() const noexcept { return m_type; }
    const std::string& GetAddress() const noexcept { return m_address; }
    void SetAddress(std::string_view address) { m_address = address; }
    const std::vector<std::string>& GetDynamicAddresses() const noexcept { return m_dynamicAddresses; }
    const TcpEndpoint& GetEndpoint() const noexcept { return m_endpoint; }
    void SetEndpoint(const TcpEndpoint& endpoint) { m_endpoint = endpoint; }
    const std::string& GetSerialNumber() const noexcept { return m_serialNumber; }
    void SetSerialNumber(std::string_view serialNumber) { m_serialNumber = serialNumber; }
    const std::string& GetName() const noexcept { return m_name; }
    void SetName(std::string_view name) { m_name = name; }
    // The password for opening a network hub: a secret, never printed, logged,
    // compared or hashed.
    const std::string& GetPassword() const noexcept { return m_password; }
    void SetPassword(std::string_view password) { m_password = password; }

    // Same type, address, dynamic addresses and name; endpoint, serial number and
    // password are not compared.
    friend bool operator==(const ConnectionDescriptor& a, const ConnectionDescriptor& b);
    // Map order: by type; Dynamic ones by their dynamic addresses; others by serial
    // number, so a hub that moved to another port keeps its key. When both serial
    // numbers are empty the addresses decide, so two hubs without one stay apart.
    friend bool operator<(const ConnectionDescriptor& a, const ConnectionDescriptor& b);

private:
    static const char* TypeText(Type type) noexcept;

    Type m_type = Type::Null;
    TcpEndpoint m_endpoint;
    std::string m_password;
    std::string m_address;
    std::vector<std::string> m_dynamicAddresses;
    std::string m_name;
    std::string m_serialNumber;

    friend std::uint64_t HashValue(const ConnectionDescriptor& descriptor);
};

// Type, address, dynamic addresses (as one folded value), endpoint and serial number.
// Equal descriptors may hash differently (endpoint and serial number are not
// compared), so this hash is for change detection, not for unordered containers.
std::uint64_t HashValue(const ConnectionDescriptor& descriptor);

namespace detail {
// The endpoint Resolve keeps from a list of results: the last IPv6 one, else the last IPv4 one.
std::optional<TcpEndpoint> PreferLastIPv6(std::span<const TcpEndpoint> results);
}  // namespace detail

template <typename Text>
const char* ConnectionDescriptor::ToString(Text& out) const {
    switch (m_type) {
        case Type::Null:
        case Type::UnitTest:
            out.clear();
            out.append("{ Descriptor ");
            out.append(TypeText(m_type));
            out.append(" }");
            break;
        case Type::Serial:
        case Type::Socket:
            out.clear();
            out.append("{ Descriptor ");
            out.append(TypeText(m_type));
            out.append(" ");
            out.append(m_address.data(), m_address.size());
            out.append(" }");
            break;
        case Type::Dynamic:
            out.clear();
            out.append("{ Descriptor Dynamic");
            for (const std::string& member : m_dynamicAddresses) {
                out.append(":");
                out.append(member.data(), member.size());
            }
            out.append(" }");
            break;
    }
    return out.c_str();
}

}  // namespace qdrm::common
