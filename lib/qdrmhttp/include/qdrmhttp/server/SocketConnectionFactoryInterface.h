#pragma once
// Makes the application's object for each connection the listener accepts.
#include <memory>

#include <boost/asio/ip/tcp.hpp>

namespace qdrm::http {

class SocketConnectionInterface;

class SocketConnectionFactoryInterface {
public:
    virtual ~SocketConnectionFactoryInterface() = default;
    virtual std::shared_ptr<SocketConnectionInterface> CreateInstance(const boost::asio::ip::tcp::endpoint& remote,
                                                                      bool isSsl) = 0;
};

}  // namespace qdrm::http
