/*
 * Hands the HTTP server a new DaemonClientConnection for each accepted client, passing on its
 * address and the SSL flag.
 */
#include "qdrmapi/rest/RestfulAPIFactory.h"

#include "qdrmapi/jsonrpc/DaemonClientConnection.h"

namespace qdrm::api {

std::shared_ptr<http::SocketConnectionInterface> RestfulAPIFactory::CreateInstance(
    const boost::asio::ip::tcp::endpoint& remote, bool isSsl) {
    return std::make_shared<DaemonClientConnection>(remote, isSsl);
}

}  // namespace qdrm::api
