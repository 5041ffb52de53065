/*
 * Makes the connection object for a remote endpoint: a shared RecorderClientConnection, returned
 * as the interface the server works with.
 */
#include "qdrmrecorder/http/RestfulAPIFactory.h"

#include "qdrmrecorder/http/RecorderClientConnection.h"

namespace qdrm {

std::shared_ptr<http::SocketConnectionInterface> RestfulAPIFactory::CreateInstance(
    const boost::asio::ip::tcp::endpoint& remote, bool isSsl) {
    return std::make_shared<RecorderClientConnection>(remote, isSsl);
}

}  // namespace qdrm
