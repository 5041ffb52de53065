#pragma once
// One connection to the adb server, made for a single call and closed at its end.
#include <chrono>
#include <string>
#include <string_view>

#include <boost/system/error_code.hpp>

#include "qdrmapi/battery/AdbInterface.h"

namespace qdrm::api::adb {

class Transport {
public:
    // Connects and, for a non-empty serial, selects the device. A failed connection is
    // kept in ConnectError (no throw); a refused selection throws adb_exception, and a
    // broken exchange boost::system::system_error or qdrm::exception.
    Transport(std::string_view serial, const AdbServer& server);
    // Over a connection made elsewhere (a socket pair, say), which it then owns.
    Transport(int connectedSocket, const AdbServer& server);
    ~Transport();
    Transport(const Transport&) = delete;
    Transport& operator=(const Transport&) = delete;

    bool IsOpen() const { return m_socket >= 0; }
    const boost::system::error_code& ConnectError() const { return m_error; }

    // Writes the framed request; a payload longer than the length field carries throws.
    void Send(std::string_view payload);
    // Reads the status: returns on "OKAY"; otherwise reads the failure text and throws
    // adb_exception with it.
    void VerifyResponse();
    // Exactly `count` bytes.
    std::string ReadString(std::size_t count);
    // A length-prefixed text.
    std::string ReadString();
    // Everything until the server closes, at most the server's reply limit.
    std::string ReadAll();

private:
    void Connect();
    // Throws when the wait that began at `start` has lasted too long, or when the
    // battery monitor stops.
    void CheckWait(std::chrono::steady_clock::time_point start) const;
    // Receives what the server sent next into the buffer (waiting for it): false at the
    // end of the stream.
    bool Fill();
    // The first `count` bytes of the buffer, taken out of it.
    std::string Take(std::size_t count);
    void Close();

    const AdbServer m_server;
    const std::string m_serial;
    // A blocking socket whose calls wait a short slice at a time.
    int m_socket = -1;
    boost::system::error_code m_error;
    // Received and not read yet.
    std::string m_buffer;
};

}  // namespace qdrm::api::adb
