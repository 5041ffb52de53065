// Which process listens on a port of this machine, from the kernel's socket tables.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/types.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "process/ProcFs.h"
#include "qdrmlib/Process.h"
#include "qdrmlib/WholeFile.h"

namespace qdrm::lib {

namespace {

// A socket of /proc/net/tcp or tcp6 in the listening state, on the port.
struct PortListener {
    std::array<std::uint32_t, 4> m_address{};  // as the kernel prints it: words in network order
    std::size_t m_words = 0;                   // 1 for IPv4, 4 for IPv6
    ino_t m_inode = 0;
};

constexpr std::string_view kListenState = "0A";

bool ReadSocketTableHex(std::string_view text, std::uint32_t& value) {
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
    return error == std::errc() && end == text.data() + text.size();
}

// The white-space separated fields of a line.
std::vector<std::string_view> SocketTableFields(std::string_view line) {
    std::vector<std::string_view> fields;
    while (true) {
        const std::size_t start = line.find_first_not_of(' ');
        if (start == std::string_view::npos) return fields;
        line.remove_prefix(start);
        const std::size_t end = line.find(' ');
        fields.push_back(line.substr(0, end));
        if (end == std::string_view::npos) return fields;
        line.remove_prefix(end);
    }
}

// The listening sockets on `port` in one of the kernel's tables ("local_address" is
// "<address in hex>:<port in hex>", the fourth field the state, the tenth the inode).
void ReadListeners(const char* table, std::uint16_t port, std::vector<PortListener>& out) {
    std::string text;
    boost::system::error_code ec;
    if (!ReadFile(text, table, ec)) return;
    std::string_view rest = text;
    rest.remove_prefix(std::min(rest.size(), rest.find('\n') + 1));  // the heading
    while (!rest.empty()) {
        const std::size_t end = rest.find('\n');
        const std::vector<std::string_view> fields = SocketTableFields(rest.substr(0, end));
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
        if (fields.size() < 10 || fields[3] != kListenState) continue;
        const std::string_view local = fields[1];
        const std::size_t colon = local.find(':');
        std::uint32_t localPort = 0;
        if (colon == std::string_view::npos || !ReadSocketTableHex(local.substr(colon + 1), localPort) ||
            localPort != port)
            continue;
        PortListener listener;
        const std::string_view address = local.substr(0, colon);
        listener.m_words = address.size() / 8;
        if ((listener.m_words != 1 && listener.m_words != 4) || address.size() % 8 != 0) continue;
        bool read = true;
        for (std::size_t word = 0; word < listener.m_words; ++word)
            read = read && ReadSocketTableHex(address.substr(word * 8, 8), listener.m_address[word]);
        unsigned long long inode = 0;
        const auto [inodeEnd, inodeError] =
            std::from_chars(fields[9].data(), fields[9].data() + fields[9].size(), inode);
        if (!read || inodeError != std::errc() || inodeEnd != fields[9].data() + fields[9].size()) continue;
        listener.m_inode = static_cast<ino_t>(inode);
        out.push_back(listener);
    }
}

// Whether the socket takes connections made to 127.0.0.1: bound to it, to every IPv4
// address, or (IPv6, unless it was made IPv6-only, which the table does not say) to every
// address or to 127.0.0.1 in its IPv4-mapped form.
bool TakesIPv4Loopback(const PortListener& listener) {
    const std::uint32_t loopback = htonl(INADDR_LOOPBACK);
    const auto& a = listener.m_address;
    if (listener.m_words == 1) return a[0] == loopback || a[0] == 0;
    const bool any = a[0] == 0 && a[1] == 0 && a[2] == 0 && a[3] == 0;
    return any || (a[0] == 0 && a[1] == 0 && a[2] == htonl(0xFFFF) && a[3] == loopback);
}

}  // namespace

bool ProcessListensOnLoopbackPort(std::int32_t pid, std::uint16_t port) {
    if (pid <= 0 || port == 0) return false;
    std::vector<PortListener> listeners;
    ReadListeners("/proc/net/tcp", port, listeners);
    ReadListeners("/proc/net/tcp6", port, listeners);
    bool any = false;
    for (const PortListener& listener : listeners) {
        if (!TakesIPv4Loopback(listener)) continue;
        // Every socket that may take the connection is the process's: with another
        // listener beside it, the connection may reach that one.
        if (!detail::HoldsSocket(static_cast<pid_t>(pid), listener.m_inode)) return false;
        any = true;
    }
    return any;
}

}  // namespace qdrm::lib
