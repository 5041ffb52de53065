// Name resolution is kept apart so that only this file of the descriptor needs Asio.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "qdrmcommon/ConnectionDescriptor.h"
#include "qdrmcommon/TcpEndpointAsio.h"
#include "qdrmlib/Log.h"

namespace qdrm::common {

// Looks up m_address, blocking the caller, and stores the endpoint picked by PreferLastIPv6 with
// the given port. On failure it returns false and m_endpoint keeps its former value.
bool ConnectionDescriptor::Resolve(std::uint16_t port) {
    constexpr std::size_t kAttempts = 5;
    // The longest port, 65535, takes five digits and the terminator, so eight bytes are enough.
    char service[8];
    std::snprintf(service, sizeof service, "%d", port);

    boost::asio::io_context io;
    boost::asio::ip::tcp::resolver resolver(io);
    boost::asio::ip::tcp::resolver::results_type results;
    boost::system::error_code ec;
    for (std::size_t attempt = 0; attempt < kAttempts; ++attempt) {
        // Each attempt sets ec anew, so after the loop it tells how the last one ended. With
        // all_matching, both address families are asked for even if this computer has no address
        // of one of them.
        results = resolver.resolve(m_address, service, boost::asio::ip::tcp::resolver::all_matching, ec);
        if (!ec) break;
        // The pause follows each failed attempt, the fifth included, which adds about 50 ms when
        // all fail.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (ec) {
        QDRM_LOG_WARN("Could not resolve %s after %zu attempts : %s", m_address.c_str(), kAttempts,
                      ec.message().c_str());
        return false;
    }

    std::vector<TcpEndpoint> found;
    for (const auto& entry : results) found.push_back(FromAsioEndpoint(entry.endpoint()));
    const std::optional<TcpEndpoint> chosen = detail::PreferLastIPv6(found);
    if (!chosen) return false;
    m_endpoint = chosen->WithPort(port);
    return true;
}

}  // namespace qdrm::common
