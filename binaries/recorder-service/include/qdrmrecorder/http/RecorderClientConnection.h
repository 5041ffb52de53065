#pragma once
// The recorder's side of one HTTP connection: fixed paths, the classic query API
// (/?device=...) and the version 1 API (/api/v1/...). The transport's built-in pages come
// first; everything else reaches OnHttpApiRequest.
#include <string>

#include "qdrmhttp/server/SocketConnectionInterface.h"

namespace qdrm {

class RecorderClientConnection : public http::SocketConnectionInterface {
public:
    RecorderClientConnection(const boost::asio::ip::tcp::endpoint& remote, bool isSsl);
    ~RecorderClientConnection() override;

    bool OnHttpApiRequest(http::Response& response, const std::shared_ptr<http::Request>& request) override;

private:
    bool DoHttpGetProcess(http::Response& response, http::Query& query);
    void DoHttpGetIndex(http::Response& response, const http::Query& query);
    void DoHttpExit(http::Response& response, const http::Query& query);

    // A request that acts (ending the service, acknowledging alarms): a client on another
    // machine needs a token granting `scope`, and a page of another web site may not ask
    // without one. Otherwise `response` becomes the refusal.
    bool MayAct(http::Response& response, const http::Request& request, const http::JWTScopeType& scope) const;
};

}  // namespace qdrm
