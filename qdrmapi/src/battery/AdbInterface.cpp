/*
 * Sends single requests to the adb server and turns the outcome into a bool and a text. The
 * methods that take a serial check it, and each request ends in Call, which opens a new Transport,
 * so no connection state carries over between requests. The server settings live in one
 * mutex-guarded global that Call copies, so a change by SetServer applies from the next connection
 * on.
 */
#include "qdrmapi/battery/AdbInterface.h"

#include <charconv>
#include <exception>
#include <mutex>

#include <boost/system/system_error.hpp>

#include "AdbTransport.h"
#include "qdrmlib/LogQuote.h"

namespace qdrm::api {

namespace {

std::mutex g_serverMutex;
AdbServer g_server;

constexpr std::size_t kMaxSerial = 64;

// One exchange on a new connection (bound to the device when `serial` is not empty):
// `exchange` gives the reply; every failure becomes the reply's text.
template <typename Exchange>
bool Call(std::string& reply, std::string_view serial, Exchange&& exchange) {
    // Cleared before the request is used, so neither `serial` nor the request may be a view into
    // `reply`.
    reply.clear();
    try {
        adb::Transport transport(serial, AdbInterface::GetServer());
        if (!transport.IsOpen()) {
            reply = transport.ConnectError().message();
            return false;
        }
        // Assigned only once the whole exchange is done, so a reply cut off halfway leaves just
        // the failure text.
        reply = exchange(transport);
        return true;
    } catch (const boost::system::system_error& e) {
        reply = e.code().message();
        return false;
    } catch (const std::exception& e) {
        reply = e.what();
        return false;
    }
}

bool HostRequest(std::string& reply, std::string_view request) {
    return Call(reply, {}, [request](adb::Transport& transport) {
        transport.Send(request);
        transport.VerifyResponse();
        return transport.ReadString();
    });
}

// "host-serial:<serial>:<verb>", for a serial that may go into a request.
bool DeviceRequest(std::string& reply, std::string_view serial, const char* verb) {
    // A colon separates the fields of the request and is not allowed in a serial, so the serial
    // cannot alter the verb: "ABC" with "reboot" gives "host-serial:ABC:reboot".
    if (!AdbInterface::IsValidSerial(serial)) {
        reply = AdbInterface::kInvalidSerial;
        return false;
    }
    return HostRequest(reply, std::string("host-serial:").append(serial).append(":").append(verb));
}

}  // namespace

// The failure text comes from the adb server and the phone, and ends up in the log.
adb_exception::adb_exception(std::string_view text)
    : qdrm::exception("ADB command failed: %s", lib::LogQuote(text).c_str()) {}

bool AdbInterface::ShellCommand(std::string& reply, std::string_view serial, std::string_view command) {
    // An empty serial is no device selection: the server refuses the shell itself.
    if (!serial.empty() && !IsValidSerial(serial)) {
        reply = kInvalidSerial;
        return false;
    }
    // Transport's constructor has already selected the device on this same connection. Shell
    // output carries no length, so it is read until the server closes.
    return Call(reply, serial, [command](adb::Transport& transport) {
        transport.Send(std::string("shell:").append(command));
        transport.VerifyResponse();
        return transport.ReadAll();
    });
}

bool AdbInterface::Request(std::string& reply, std::string_view request) { return HostRequest(reply, request); }

bool AdbInterface::GetState(std::string& reply, std::string_view serial) {
    return DeviceRequest(reply, serial, "get-state");
}

bool AdbInterface::Reboot(std::string& reply, std::string_view serial) {
    return DeviceRequest(reply, serial, "reboot");
}

void AdbInterface::SetServer(const AdbServer& server) {
    std::lock_guard lock(g_serverMutex);
    g_server = server;
}

AdbServer AdbInterface::GetServer() {
    std::lock_guard lock(g_serverMutex);
    return g_server;
}

bool AdbInterface::ParseServerAddress(std::string_view text, AdbServer& server) {
    std::string_view host;
    std::string_view port;
    if (text.starts_with('[')) {
        // For "[host]:80" this finds 5: the host is the 4 characters from index 1, and the port
        // starts at index 7.
        const auto close = text.find("]:");
        if (close == std::string_view::npos) return false;
        host = text.substr(1, close - 1);
        port = text.substr(close + 2);
    } else {
        const auto colon = text.rfind(':');
        // With a second colon, as in an IPv6 address without brackets, the port cannot be told
        // from the host, so the text is refused.
        if (colon == std::string_view::npos || text.find(':') != colon) return false;
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
    }
    unsigned number = 0;
    const auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), number);
    // The whole port must be digits: "80x" stops at the x and is refused, as are an empty port, 0
    // and 65536. `server` stays untouched on failure, and on success only its host and port
    // change.
    if (host.empty() || error != std::errc() || end != port.data() + port.size() || number == 0 || number > 0xFFFF)
        return false;
    server.m_host = host;
    server.m_port = static_cast<std::uint16_t>(number);
    return true;
}

bool AdbInterface::IsValidSerial(std::string_view serial) {
    if (serial.empty() || serial.size() > kMaxSerial) return false;
    for (const char c : serial) {
        const bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                             c == '_' || c == '-';
        if (!allowed) return false;
    }
    return true;
}

}  // namespace qdrm::api
