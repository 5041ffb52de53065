#pragma once
// A plain serial link with a thread of its own, for a person typing at a hub's command
// line: it opens the port for itself alone (see SerialPortClaim.h), hands every byte
// to its listener as it comes and writes bytes unchanged. It tries once: a port in use
// or missing is reported and the link stays closed.
#include <atomic>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <string>
#include <string_view>

#include "qdrmapi/device/IDataTransportInterface.h"
#include "qdrmlib/ThreadBits.h"

namespace qdrm::api {

class SimpleSerialTransport {
public:
    // Starts the thread, which connects and then reads until Shutdown.
    SimpleSerialTransport(IDataTransportInterface& listener, std::string path, unsigned baud = 115200,
                          std::chrono::milliseconds readWait = std::chrono::milliseconds(100));
    ~SimpleSerialTransport();
    SimpleSerialTransport(const SimpleSerialTransport&) = delete;
    SimpleSerialTransport& operator=(const SimpleSerialTransport&) = delete;

    bool IsReady() const noexcept { return m_handle.load() >= 0; }
    // Writes the bytes to the open port; the count written, or -1 with `ec` set.
    int Write(std::string_view bytes, boost::system::error_code& ec);
    // Stops the thread and closes the port. Harmless when repeated.
    void Shutdown();

private:
    void Run();
    void Close();

    IDataTransportInterface& m_listener;
    const std::string m_path;
    const unsigned m_baud;
    const std::chrono::milliseconds m_readWait;
    std::atomic<int> m_handle{-1};
    lib::ThreadBits m_thread;
};

}  // namespace qdrm::api
