/*
 * Identity, ordering and hashing of a connection descriptor, together with the setters that turn
 * it into a Dynamic one. Move assignment is built on swap, so the member list in swap decides what
 * an assignment carries over. The ordering picks its key by type: the address list for Dynamic,
 * otherwise the serial number and then the address.
 */
#include "qdrmcommon/ConnectionDescriptor.h"

#include <algorithm>

#include "qdrmlib/HashCombine.h"

namespace qdrm::common {

ConnectionDescriptor& ConnectionDescriptor::operator=(ConnectionDescriptor&& other) noexcept {
    if (this != &other) {
        // The contents of other go into a temporary that is then swapped in, so the old contents
        // of this object are destroyed with the temporary on leaving the block.
        ConnectionDescriptor taken(std::move(other));
        swap(taken);
    }
    return *this;
}

// Has to name each data member: one left out here would also be lost in move assignment, which
// takes its values through this swap.
void ConnectionDescriptor::swap(ConnectionDescriptor& other) noexcept {
    using std::swap;
    swap(m_type, other.m_type);
    swap(m_endpoint, other.m_endpoint);
    swap(m_password, other.m_password);
    swap(m_address, other.m_address);
    swap(m_dynamicAddresses, other.m_dynamicAddresses);
    swap(m_name, other.m_name);
    swap(m_serialNumber, other.m_serialNumber);
}

void ConnectionDescriptor::SetDynamicAddresses(std::string_view first, std::string_view second) {
    m_type = Type::Dynamic;
    m_dynamicAddresses.emplace_back(first);
    m_dynamicAddresses.emplace_back(second);
}

void ConnectionDescriptor::AddDynamicAddress(std::string_view address) {
    m_type = Type::Dynamic;
    m_dynamicAddresses.emplace_back(address);
}

const char* ConnectionDescriptor::TypeText(Type type) noexcept {
    switch (type) {
        case Type::Null: return "null";
        case Type::UnitTest: return "UnitTest";
        case Type::Serial: return "Serial";
        case Type::Socket: return "Socket";
        case Type::Dynamic: return "Dynamic";
    }
    // Reached only for a value outside the enumerators, such as one cast from a number.
    return "";
}

bool operator==(const ConnectionDescriptor& a, const ConnectionDescriptor& b) {
    return a.m_type == b.m_type && a.m_address == b.m_address && a.m_dynamicAddresses == b.m_dynamicAddresses &&
           a.m_name == b.m_name;
}

bool operator<(const ConnectionDescriptor& a, const ConnectionDescriptor& b) {
    if (a.m_type != b.m_type) return a.m_type < b.m_type;
    // Two Dynamic descriptors compare address by address, and a list that is a prefix of the other
    // sorts first: {"a"} comes before {"a", "b"}.
    if (a.m_type == ConnectionDescriptor::Type::Dynamic)
        return std::lexicographical_compare(a.m_dynamicAddresses.begin(), a.m_dynamicAddresses.end(),
                                            b.m_dynamicAddresses.begin(), b.m_dynamicAddresses.end());
    if (a.m_serialNumber != b.m_serialNumber) return a.m_serialNumber < b.m_serialNumber;
    // Both serial numbers are equal here; only empty ones fall back to the address,
    // otherwise hubs without a serial number would all share one map key.
    if (a.m_serialNumber.empty()) return a.m_address < b.m_address;
    return false;
}

std::uint64_t HashValue(const ConnectionDescriptor& d) {
    std::uint64_t seed = 0;
    lib::hash_combine(seed, static_cast<std::int32_t>(d.m_type), d.m_address, d.m_dynamicAddresses, d.m_endpoint,
                      d.m_serialNumber);
    return seed;
}

namespace detail {

// Later entries overwrite earlier ones of their family: v4 A, v6 B, v4 C, v6 D gives D, while A, C
// gives C. An empty list gives no endpoint.
std::optional<TcpEndpoint> PreferLastIPv6(std::span<const TcpEndpoint> results) {
    std::optional<TcpEndpoint> lastV4, lastV6;
    for (const TcpEndpoint& endpoint : results) (endpoint.IsV6() ? lastV6 : lastV4) = endpoint;
    return lastV6 ? lastV6 : lastV4;
}

}  // namespace detail
}  // namespace qdrm::common
