#pragma once
// What a hub's serial link tells its owner. Calls arrive on the link's worker thread
// (a disconnect also on a firmware update's thread); an empty code means no error.
#include <boost/system/error_code.hpp>
#include <chrono>
#include <string_view>

namespace qdrm::api {

class IDataTransportInterface {
public:
    virtual ~IDataTransportInterface() = default;
    // One received line, without its line end.
    virtual void OnSerialReceived(std::string_view line) = 0;
    virtual void OnSerialConnected() = 0;
    virtual void OnSerialDisconnected(const boost::system::error_code& error) = 0;
    virtual void OnSerialConnectFailed(const boost::system::error_code& error) = 0;
    // After each change of the link's state or of its last connection error, on the
    // thread that made it.
    virtual void OnSerialStateChanged() {}
    // While the link is up, at the latest by the time the last call answered (and
    // whatever the traffic): the owner's timed work. The answer is when to call again.
    virtual std::chrono::steady_clock::time_point OnSerialTick(std::chrono::steady_clock::time_point) {
        return std::chrono::steady_clock::time_point::max();
    }
};

}  // namespace qdrm::api
