#pragma once
// The service's client of the Android Debug Bridge server's host protocol: one TCP
// connection per call, requests framed with a 4-digit hexadecimal length, the server's
// "OKAY" checked, and either a length-prefixed reply or everything the server sends
// until it closes. It never starts the server. Every call waits at most the server
// address's time-out for the connection and for each piece of the reply, and gives up
// at once when the battery monitor stops.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "qdrmlib/Exception.h"

namespace qdrm::api {

// The server refused a request: "ADB command failed: <its text>".
class adb_exception : public qdrm::exception {
public:
    explicit adb_exception(std::string_view text);
};

// Where the adb server listens, and the limits of one call.
struct AdbServer {
    std::string m_host = "127.0.0.1";
    std::uint16_t m_port = 5037;
    // For the connection, and for each wait on the server's reply.
    std::chrono::milliseconds m_timeout{10000};
    // The longest shell output kept; a longer one fails the call.
    std::size_t m_maxReply = 4 * 1024 * 1024;
};

class AdbInterface {
public:
    // Each fills `reply` with the answer and returns true, or with the failure text and
    // returns false; none throws. They may run on any thread, concurrently.

    // Runs one shell command on the device and gives its output.
    static bool ShellCommand(std::string& reply, std::string_view serial, std::string_view command);
    // Sends one host request on a connection bound to no device; its length-prefixed reply.
    static bool Request(std::string& reply, std::string_view request);
    // The device's state word ("device", "unauthorized", ...), not interpreted.
    static bool GetState(std::string& reply, std::string_view serial);
    static bool Reboot(std::string& reply, std::string_view serial);

    // The server every call uses; 127.0.0.1:5037 until set.
    static void SetServer(const AdbServer& server);
    static AdbServer GetServer();
    // "host:port" (an IPv6 host in brackets) into `server`, keeping its limits; false
    // when the text is not of that form.
    static bool ParseServerAddress(std::string_view text, AdbServer& server);

    // Device serials that may go into a request: [A-Za-z0-9._-], at most 64 characters.
    // A USB device reports its own serial, so anything else is refused.
    static bool IsValidSerial(std::string_view serial);
    // The text of a refused serial.
    static constexpr const char* kInvalidSerial = "ADB command failed: invalid device serial";
    // A request payload longer than the 4-digit length can carry is refused.
    static constexpr std::size_t kMaxPayload = 0xFFFF;
};

}  // namespace qdrm::api
