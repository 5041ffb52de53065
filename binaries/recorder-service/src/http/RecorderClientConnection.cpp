// Routing of the recorder's requests: fixed paths, the classic query API and the index.
#include "qdrmrecorder/http/RecorderClientConnection.h"

#include <chrono>
#include <cstdio>
#include <thread>

#include "RecorderRequest.h"
#include "qdrmcommon/APIVersion.h"
#include "qdrmhttp/server/Query.h"
#include "qdrmhttp/server/Redaction.h"
#include "qdrmhttp/server/StandardResponses.h"
#include "qdrmhttp/server/TrustedOrigins.h"
#include "qdrmlib/Log.h"
#include "qdrmlib/Service.h"
#include "qdrmlib/TaskManager.h"
#include "qdrmrecorder/Recorder.h"
#include "qdrmrecorder/http/Favicon.h"

namespace qdrm {

namespace beast_http = boost::beast::http;

namespace {

using recorderhttp::kConnectionSection;
// The scope a token must carry for /exit, unless the request comes from this machine and the same
// origin.
const http::JWTScopeType kAdministration{"API.Admin"};
// Long enough for the empty answer to be written before the service goes.
constexpr auto kExitDelay = std::chrono::milliseconds(100);

// Used for logging, so it must not throw: to_string gets an error code to fill, and snprintf cuts
// a text that would not fit the buffer.
std::string EndpointText(const boost::asio::ip::tcp::endpoint& remote) {
    boost::system::error_code ec;
    char text[96];
    std::snprintf(text, sizeof text, "RecorderClientConnection from %s:%hu", remote.address().to_string(ec).c_str(),
                  remote.port());
    return text;
}

// Leaves the status as it is, so a caller that wants something other than the prepared 200 sets it
// separately.
void SetBody(http::Response& response, std::string body, const char* type) {
    response.body() = std::move(body);
    response.set(beast_http::field::content_type, type);
}

// Replaces the whole response, including the 200 header prepared in OnHttpApiRequest.
void BadRequest(http::Response& response, const http::Query& query, std::string_view text) {
    response = http::ResponseBadRequest(*query.m_request, text);
}

}  // namespace

RecorderClientConnection::RecorderClientConnection(const boost::asio::ip::tcp::endpoint& remote, bool isSsl)
    : SocketConnectionInterface(remote, isSsl) {
    QDRM_LOG_DEBUG(kConnectionSection, "Create %s", EndpointText(remote).c_str());
}

RecorderClientConnection::~RecorderClientConnection() {
    QDRM_LOG_DEBUG(kConnectionSection, "Destroy %s", EndpointText(m_remoteEndpoint).c_str());
}

// Returns true when the response is ready to send, which includes refusals such as the 400 for a
// query that does not parse, and false when no route took the request.
bool RecorderClientConnection::OnHttpApiRequest(http::Response& response,
                                                const std::shared_ptr<http::Request>& request) {
    // A view into the request, valid while the shared pointer holds it; the query keeps that
    // pointer for the handlers.
    const std::string_view target(request->target().data(), request->target().size());
    // The client chooses this text, so it is quoted before it goes into the log.
    QDRM_LOG_DEBUG(kConnectionSection, "OnHttpGetReceived: %s", http::QuotedForLog(target).c_str());
    http::Query query;
    query.m_request = request;
    if (!query.Parse(target)) {
        response = http::ResponseBadRequest(*request, "Invalid query");
        return true;
    }
    // A 200 is prepared before routing; handlers fill in the body, change the status or replace it
    // all.
    response = http::CreateStandardHeader(*request, beast_http::status::ok);
    return DoHttpGetProcess(response, query);
}

http::AnswerPlace RecorderClientConnection::WhereToAnswer(const http::Request& request,
                                                          const http::TargetJsonRpc&) const {
    // The histories, lists and searches of both APIs; the fixed paths (the health route
    // among them) are answered at once.
    const std::string_view target(request.target().data(), request.target().size());
    // Without a question mark find returns npos, and substr then takes the whole target.
    const std::string_view path = target.substr(0, target.find('?'));
    // The classic API lives in the arguments of the root path: "/?device=A&type=info" is longer
    // than its path and counts as a history request, while a plain "/" is the index page and does
    // not.
    return {path.starts_with("/api/") || (path == "/" && path.size() < target.size()), {}};
}

// The order matters: fixed paths come first, so a malformed number in the arguments cannot stop
// /validate or /version from answering. Then come the numbers check, the versioned API, the
// classic arguments and last the index.
bool RecorderClientConnection::DoHttpGetProcess(http::Response& response, http::Query& query) {
    const std::string& path = query.m_fullPath;
    if (path == "/favicon.ico") {
        SetBody(response, std::string(QuendariumFavIcon128()), "image/apng");
        return true;
    }
    if (path == "/validate") {
        // Healthy only while the history can be recorded.
        std::string reason;
        const auto* recorder = Recorder::Instance();
        // Held as a shared pointer, so the database stays alive during the check even if the
        // recorder lets go of it.
        const std::shared_ptr<RecorderDB> db = recorder ? recorder->Database() : nullptr;
        if (!db)
            reason = "The recorder is not running";
        else if (db->CanRecord(reason))
            reason.clear();
        // The reason decides the reply: empty gives 200 and "OK", otherwise it becomes the body of
        // a 503.
        if (!reason.empty()) response.result(beast_http::status::service_unavailable);
        SetBody(response, reason.empty() ? "OK" : reason, "text/plain");
        return true;
    }
    if (path == "/version") {
        SetBody(response, api::APIVersion::GetSemanticVersion(), "text/plain");
        return true;
    }
    if (path == "/details") {
        DoHttpGetDetails(response, query);
        return true;
    }
    if (path == "/exit") {
        DoHttpExit(response, query);
        return true;
    }
    // The history handlers read numbers from here on; a value that is none is refused.
    if (!recorderhttp::CheckNumbers(response, query)) return true;
    if (path.starts_with("/api/")) return HttpGetProcessAPI(response, query);

    const auto& arguments = query.m_arguments;
    std::string serial, type;
    // Read before the branches since both device and hub need it. A missing type leaves the string
    // empty, which matches none of the names and ends in the 400 below.
    http::Query::GetArgumentHelper(type, arguments, "type");
    // Device is looked at before hub, so a query naming both is answered for the device.
    if (http::Query::GetArgumentHelper(serial, arguments, "device")) {
        if (type == "history") return DoHttpGetDeviceStateHistory(serial, response, query);
        if (type == "events") return DoHttpGetDeviceEventHistory(serial, response, query);
        if (type == "info") return DoHttpGetDeviceInfo(serial, response, query);
        BadRequest(response, query, "Invalid request\n\ntype must be specified and be one of 'history', 'events' or 'info'");
        return true;
    }
    if (http::Query::GetArgumentHelper(serial, arguments, "hub")) {
        if (type == "health") return DoHttpGetHubHealthHistory(serial, response, query);
        if (type == "history") return DoHttpGetHubStateHistory(serial, response, query);
        // The presence of acknowledge selects the action; its value is not read.
        if (type == "events")
            return arguments.count("acknowledge") ? DoHttpAcknowledgeHubEventHistory(serial, response, query)
                                                  : DoHttpGetHubEventHistory(serial, response, query);
        if (type == "last-seen") return DoHttpGetHubLastSeen(serial, response, query);
        BadRequest(response, query,
                   "Invalid request\n\ntype must be specified and be one of 'health', 'history', 'events' or 'last-seen'");
        return true;
    }
    std::string text;
    // An empty search text is passed on to DoHttpSearch, whereas an empty rfid is refused with a
    // 400.
    if (http::Query::GetArgumentHelper(text, arguments, "search")) return DoHttpSearch(text, response, query);
    if (http::Query::GetArgumentHelper(text, arguments, "rfid")) {
        if (!text.empty()) return DoHttpGetRfidEvents(text, response, query);
        BadRequest(response, query, "Invalid request - rfid must be specified");
        return true;
    }
    // Whatever was not matched above ends here and counts as handled, so an unknown path gets the
    // index page with a 404.
    DoHttpGetIndex(response, query);
    return true;
}

// Lets a request through if its token grants the scope, or if it comes from loopback and the same
// origin. When it returns false, the response already holds the 403 and the caller must return
// without changing it.
bool RecorderClientConnection::MayAct(http::Response& response, const http::Request& request,
                                      const http::JWTScopeType& scope) const {
    // The scope is looked up only once the token has been accepted.
    const bool granted = m_jwtAuthorised.load() && HasAuthorisedScope(scope, true);
    if (!m_isLoopback && !granted) {
        response = http::ResponseForbidden(request, "Permission denied. Requires scope " + scope.m_name);
        return false;
    }
    // Reached by loopback requests without a grant as well: a browser on this machine also sends
    // requests for pages of other origins from loopback, so the address alone does not suffice.
    if (http::IsCrossOriginRequest(request) && !granted) {
        response = http::ResponseForbidden(request, "Requests from other origins need a valid token");
        return false;
    }
    return true;
}

void RecorderClientConnection::DoHttpExit(http::Response& response, const http::Query& query) {
    // On a refusal the response has been filled in, so there is nothing more to do.
    if (!MayAct(response, *query.m_request, kAdministration)) return;
    QDRM_LOG_INFO("Exit requested by %s", GetLoggingName());
    // The main loop ends and the service framework stops the service in order; under the
    // service manager it is started again.
    lib::TaskManager::Add(
        [] {
            // Sleeps in the task and not in the handler, which has to return for the answer to be
            // sent. The lambda captures nothing, so it does not matter if the connection is gone
            // by then.
            std::this_thread::sleep_for(kExitDelay);
            // Without a registered service nothing happens.
            if (const auto& service = service::Service::m_apiService) service->Restart();
        },
        "Recorder:Exit");
}

// Serves both as the index and as the page for unknown paths: the list of queries is the same,
// with a heading added for the latter.
void RecorderClientConnection::DoHttpGetIndex(http::Response& response, const http::Query& query) {
    // Judged by the path alone, so "/" with arguments that no branch knows still gets the index
    // with a 200.
    const bool root = query.m_fullPath == "/";
    std::string page = GetHtmlHeader();
    if (!root) page += "<h2><span style=\"color:#ffd51c;\">404</span> Resource not found</h2>";
    page +=
        "\n<div style=\"text-align: left\">\n<h3>Available Queries</h3>\n<ul>\n"
        "<li><a href=\"/config\">/config</a> - Change the basic configuration options for the Recorder API.</li>\n"
        "<li><a href=\"/details\">/details</a> - Get details about the Recorder API.</li>\n"
        "<li><a href=\"/version\">/version</a> - Get the version of the Recorder API.</li>\n"
        "<li><a href=\"/validate\">/validate</a> - Simple checks the Recorder API is running.</li>\n"
        "<li><a href=\"/exit\">/exit</a> - Exit the Recorder API. When installed as a service, this should restart "
        "the Recorder API.</li>\n"
        "<li><a href=\"/swagger\">/swagger</a> - View the swagger docs for the Recorder API.</li>\n"
        "</ul>\n</div>\n";
    page += GetHtmlFooter();
    // Sets the status explicitly, since the response arrives here prepared as a 200.
    response.result(root ? beast_http::status::ok : beast_http::status::not_found);
    SetBody(response, std::move(page), "text/html");
}

}  // namespace qdrm
