#pragma once
// One connection to the adb server, made for a single call and closed at its end.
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
    // Waits until the socket can be read (or written); throws on time-out or when the
    // battery monitor stops.
    void Wait(short events);
    // Reads what is there (after waiting for it): 0 at the end of the stream.
    std::size_t ReadSome(char* data, std::size_t size);
    void Close();

    const AdbServer m_server;
    const std::string m_serial;
    int m_socket = -1;
    boost::system::error_code m_error;
};

}  // namespace qdrm::api::adb
