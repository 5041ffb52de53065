#pragma once
// The recorder's side of one HTTP connection: fixed paths, the classic query API
// (/?device=...&type=..., times in seconds) and the version 1 API (/api/v1/..., times
// in milliseconds, always paged). The transport's built-in pages come first; everything
// else reaches OnHttpApiRequest. Each request builds its own query and writes its own reply.
#include <string>

#include "qdrmhttp/server/SocketConnectionInterface.h"

namespace qdrm {

class RecorderClientConnection : public http::SocketConnectionInterface {
public:
    RecorderClientConnection(const boost::asio::ip::tcp::endpoint& remote, bool isSsl);
    ~RecorderClientConnection() override;

    // False for a target that is none of the recorder's (the transport answers 404).
    bool OnHttpApiRequest(http::Response& response, const std::shared_ptr<http::Request>& request) override;
    // Every path is the recorder's: its search patterns may hold "{" and "[".
    bool IsRoutePath(std::string_view) const override { return true; }
    // The queries of the database are answered on the job pool (HistoryWork.h).
    http::AnswerPlace WhereToAnswer(const http::Request& request, const http::TargetJsonRpc& jsonRpc) const override;

private:
    bool DoHttpGetProcess(http::Response& response, http::Query& query);
    void DoHttpGetIndex(http::Response& response, const http::Query& query);
    void DoHttpExit(http::Response& response, const http::Query& query);
    void DoHttpGetDetails(http::Response& response, const http::Query& query);
    // The /api/v1/ routes.
    bool HttpGetProcessAPI(http::Response& response, http::Query& query);
    bool APIv1(http::Response& response, http::Query& query);
    bool APIv1_devices(http::Response& response, http::Query& query);
    bool APIv1_hubs(http::Response& response, http::Query& query);
    bool APIv1_hub_events(const std::string& serial, http::Response& response, http::Query& query);

    // The history handlers: each runs its query and answers it, or answers why not.
    bool DoHttpGetDeviceStateHistory(const std::string& serial, http::Response& response, const http::Query& query);
    bool DoHttpGetDeviceEventHistory(const std::string& serial, http::Response& response, const http::Query& query);
    bool DoHttpGetDeviceInfo(const std::string& serial, http::Response& response, const http::Query& query);
    bool DoHttpGetHubHealthHistory(const std::string& serial, http::Response& response, const http::Query& query);
    bool DoHttpGetHubStateHistory(const std::string& serial, http::Response& response, const http::Query& query);
    bool DoHttpGetHubEventHistory(const std::string& serial, http::Response& response, const http::Query& query);
    bool DoHttpAcknowledgeHubEventHistory(const std::string& serial, http::Response& response,
                                          const http::Query& query);
    bool DoHttpGetHubLastSeen(const std::string& serial, http::Response& response, const http::Query& query);
    bool DoHttpSearch(const std::string& expression, http::Response& response, const http::Query& query);
    bool DoHttpGetRfidEvents(const std::string& card, http::Response& response, const http::Query& query);

    // A request that acts (ending the service, acknowledging alarms): a client on another
    // machine needs a token granting `scope`, and a page of another web site may not ask
    // without one. Otherwise `response` becomes the refusal.
    bool MayAct(http::Response& response, const http::Request& request, const http::JWTScopeType& scope) const;
};

}  // namespace qdrm
