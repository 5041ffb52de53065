#pragma once
// Makes the API service's connection object for each accepted connection.
#include "qdrmhttp/server/SocketConnectionFactoryInterface.h"

namespace qdrm::api {

class RestfulAPIFactory : public http::SocketConnectionFactoryInterface {
public:
    std::shared_ptr<http::SocketConnectionInterface> CreateInstance(const boost::asio::ip::tcp::endpoint& remote,
                                                                    bool isSsl) override;
};

}  // namespace qdrm::api
