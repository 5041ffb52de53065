#pragma once
// A hub's link, as its owner drives it.
#include <boost/system/error_code.hpp>
#include <string_view>
#include <thread>

namespace qdrm::api::data {

class IDataTransport {
public:
    virtual ~IDataTransport() = default;
    virtual bool Init() = 0;
    virtual void Shutdown() = 0;
    // Sends `text` and two carriage returns: the count written, or -1.
    virtual int Write(std::string_view text, boost::system::error_code& ec) = 0;
    virtual bool IsReady() const = 0;
    virtual bool IsReconnecting() const = 0;
    virtual bool IsShuttingDown() const = 0;
    virtual bool IsOpen() const = 0;
    virtual bool IsClosed() const = 0;
    virtual void SendCtrlC() = 0;
    virtual std::thread::id GetWorkerThreadID() const = 0;
};

}  // namespace qdrm::api::data
