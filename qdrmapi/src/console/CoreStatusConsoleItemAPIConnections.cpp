/*
 * Draws the console section about API connections from two sources. The header and the totals line
 * come from static counters, while the line for a single connection comes from a registry of weak
 * references. UpdateContent stops after the header when the section is collapsed, so the registry
 * is walked in the expanded state alone.
 */
#include <chrono>

#include "qdrmapi/console/CoreStatusConsoleMachineItems.h"
#include "qdrmapi/jsonrpc/DaemonClientConnection.h"
#include "qdrmhttp/server/SocketConnection.h"
#include "qdrmlib/PrettyFormat.h"
#include "qdrmlib/Utf8Text.h"

namespace qdrm::api {

// Bytes read in the past are enough: after the last client has gone the totals line still has
// something to show.
bool CoreStatusConsoleItemAPIConnections::IsExpandable() const {
    return DaemonClientConnection::m_instanceCount.load() != 0 || http::SocketConnection::m_globalTotalRead.Load() != 0;
}

void CoreStatusConsoleItemAPIConnections::UpdateContent() {
    AddHeader("API Connections: \033[92m%zu\033[39m (total \033[92m%zu\033[39m, requests \033[92m%zu\033[39m)",
              DaemonClientConnection::m_instanceCount.load(), DaemonClientConnection::m_totalConnections.load(),
              static_cast<std::size_t>(DaemonClientConnection::m_totalRequests.Load()));
    if (!m_expanded) return;
    FixedString<32> in, out;
    PrettySize(in, http::SocketConnection::m_globalTotalRead.Load());
    PrettySize(out, http::SocketConnection::m_globalTotalWrote.Load());
    AddLine({}, "%-20s - In:\033[92m%10s\033[39m, Out:\033[92m%10s", "Totals", in.c_str(), out.c_str());

    const auto now = std::chrono::steady_clock::now();
    for (const auto& [endpoint, weak] : http::SocketConnectionInterface::GetAllConnections()) {
        // The locked pointer keeps the connection alive while its line is built; an entry whose
        // connection has ended is passed over.
        const auto connection = weak.lock();
        if (!connection) continue;
        // A connection of another type gives null here and is still listed, with no timeout, a
        // zero age and no notification line.
        auto* client = dynamic_cast<DaemonClientConnection*>(connection.get());
        const std::chrono::nanoseconds left = client ? client->GetTimeoutTimeLeft() : std::chrono::nanoseconds{0};
        FixedString<32> timeout;
        const char* colour = "";
        if (left.count() == 0) {
            timeout.append("No timeout");
        } else {
            chrono::PrettyDuration(timeout, left);
            colour = TimeLeftColour(left);
        }
        FixedString<64> name;
        const char* type = connection->GetConnectionType();
        // GetConnectionType may return null, which must not reach a %s.
        name.sprintf("%s (%s)", PrintableText(connection->GetLoggingName()).c_str(), type ? type : "");
        PrettySize(in, connection->m_totalRead.load());
        PrettySize(out, connection->m_totalWrote.load());
        FixedString<32> age;
        chrono::PrettyDuration(age, client ? now - client->m_creationTime : std::chrono::nanoseconds{0});
        AddLine({},
                "\033[96m%-20s\033[39m - In:\033[92m%10s\033[39m, Out:\033[92m%10s\033[39m%s%s%10s\033[39m (Age: "
                "\033[92m%10s\033[39m)",
                name.c_str(), in.c_str(), out.c_str(), timeout.empty() ? "" : " - ", colour, timeout.c_str(),
                age.c_str());
        if (const std::uint32_t mask = client ? client->GetJsonRpcApi().GetNotificationMask() : 0; mask != 0)
            AddLine({}, "%20s - %s", "Notifications", NotificationNames(mask).c_str());
    }
}

}  // namespace qdrm::api
