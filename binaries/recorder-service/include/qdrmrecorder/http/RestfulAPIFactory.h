#pragma once
// Makes the recorder's connection object for each connection its listener accepts.
#include "qdrmhttp/server/SocketConnectionFactoryInterface.h"

namespace qdrm {

class RestfulAPIFactory : public http::SocketConnectionFactoryInterface {
public:
    std::shared_ptr<http::SocketConnectionInterface> CreateInstance(const boost::asio::ip::tcp::endpoint& remote,
                                                                    bool isSsl) override;
};

}  // namespace qdrm
