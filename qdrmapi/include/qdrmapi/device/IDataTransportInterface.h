#pragma once
// What a hub's serial link tells its owner. Calls arrive on the link's worker thread
// (a disconnect also on a firmware update's thread); an empty code means no error.
#include <boost/system/error_code.hpp>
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
};

}  // namespace qdrm::api
