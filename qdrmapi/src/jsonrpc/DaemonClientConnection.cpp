/*
 * Serves one client connection of the hub API. JSON-RPC texts run through m_jsonRpc; other HTTP
 * requests go to RestApiV1 and, if it does not take them, end in a JSON error or the HTML service
 * page. Each JSON-RPC request also moves the inactivity deadline, and a timer that finds the
 * client idle and unsubscribed schedules Shutdown. The timer handles and the time of the last
 * request are shared between threads under m_timerMutex; handles are moved into locals so that
 * they are released after the lock.
 */
#include "qdrmapi/jsonrpc/DaemonClientConnection.h"

#include <cstdio>

#include "LogSections.h"
#include "qdrmapi/firmware/FirmwareFileStore.h"
#include "qdrmapi/rest/RestApiV1.h"
#include "qdrmcommon/TcpEndpointAsio.h"
#include "qdrmhttp/server/AnswerMemory.h"
#include "qdrmhttp/server/JsonRpcTarget.h"
#include "qdrmhttp/server/Query.h"
#include "qdrmhttp/server/StandardResponses.h"
#include "qdrmhttp/uri/URI.h"
#include "qdrmlib/IgnoringCase.h"
#include "qdrmlib/Log.h"
#include "qdrmlib/ServiceUserManager.h"
#include "qdrmlib/TextEscapes.h"
#include "qdrmlib/json/JsonFile.h"
#include "qdrmlib/json/JsonText.h"

namespace qdrm::api {

namespace beast_http = boost::beast::http;

namespace {

// snprintf cuts the text to 95 characters and a terminator, so a long logging name is shortened
// and cannot overrun the buffer.
std::string UserName(const char* loggingName) {
    char text[96];
    std::snprintf(text, sizeof text, "DaemonClientConnection from %s", loggingName);
    return text;
}

std::string_view View(boost::beast::string_view text) { return {text.data(), text.size()}; }

constexpr std::string_view kFirmwareUploadRoute = "api/v1/firmware/files/{filename}";

// The page shown to a browser: the service's name and what it offers; a heading says
// 404 for any address but the root.
http::Response ServicePage(const http::Request& request) {
    // The whole target is compared, so "/?a=1" is not the root and gets the 404 heading and
    // status.
    const bool root = View(request.target()) == "/";
    std::string page = http::SocketConnectionInterface::GetHtmlHeader();
    if (!root) page += "<h2><span style=\"color:#ffd51c\">404</span> Resource not found</h2>\n";
    page +=
        "<div style=\"text-align:left\">\n<h3>Available Queries</h3>\n<ul>\n"
        "<li><a href=\"/config\">/config</a> - Change the basic configuration options for the Hub API.</li>\n"
        "<li><a href=\"/api/v1/swagger\">/api/v1/swagger</a> - View the swagger docs for the API.</li>\n"
        "</ul>\n</div>\n";
    page += http::SocketConnectionInterface::GetHtmlFooter();
    http::Response response =
        http::CreateStandardHeader(request, root ? beast_http::status::ok : beast_http::status::not_found);
    response.set(beast_http::field::content_type, "text/html");
    response.body() = std::move(page);
    // prepare_payload derives the length header from the body, so it has to follow the assignment
    // of the body.
    response.prepare_payload();
    return response;
}

// "application/json", in any letter case and with or without parameters.
bool IsJsonMediaType(std::string_view contentType) {
    // "application/json; charset=utf-8" becomes "application/json"; without a semicolon find
    // returns npos and the whole text stays.
    contentType = contentType.substr(0, contentType.find(';'));
    while (!contentType.empty() && (contentType.back() == ' ' || contentType.back() == '\t')) contentType.remove_suffix(1);
    return EqualIgnoringCase(contentType, "application/json");
}

// A JSON text POSTed or PUT to the root is a JSON-RPC call sent the wrong way: it would
// get the service page and a 200 although nothing ran.
bool IsJsonRpcWithTheWrongVerb(const http::Request& request) {
    const beast_http::verb method = request.method();
    return (method == beast_http::verb::post || method == beast_http::verb::put) && View(request.target()) == "/" &&
           IsJsonMediaType(View(request[beast_http::field::content_type]));
}

// The code goes into the JSON body alone; notFound chooses which HTTP response carries it.
http::Response ErrorDocument(const http::Request& request, int code, const char* message, bool notFound) {
    json::DocumentCreator document;
    json::ValueReference root(document);
    root["error"]["code"] = code;
    root["error"]["message"] = message;
    return notFound ? http::ResponseNotFound(request, document.GetDocument())
                    : http::ResponseBadRequest(request, document.GetDocument());
}

}  // namespace

DaemonClientConnection::DaemonClientConnection(const boost::asio::ip::tcp::endpoint& remote, bool secure)
    : SocketConnectionInterface(remote, secure),
      m_jsonRpc(*this),
      m_connectionDescriptor(common::FromAsioEndpoint(remote), remote.address().to_string()) {
    char name[96];
    std::snprintf(name, sizeof name, "incoming %s", GetLoggingName());
    m_connectionDescriptor.SetName(name);
    // fetch_add returns the count before the addition, so with 4 connections open this one logs 5.
    // The destructor subtracts in the same way.
    const std::size_t now = m_instanceCount.fetch_add(1) + 1;
    m_totalConnections.fetch_add(1);
    const std::string user = UserName(GetLoggingName());
    // A busy service opens thousands of connections: their comings and goings are debug detail.
    QDRM_LOG_DEBUG(kClientSection, "Created %s (now %zu)", user.c_str(), now);
    // Without a service user manager the connection works on, just without an entry there.
    if (auto* users = service::ServiceUserManager::Instance()) m_serviceUser = users->AddImpl(user.c_str());
}

// The inactivity timer goes first, and its handle is released outside m_timerMutex, which
// ConnectionTimeout takes as well. The service user entry is kept until the connection is shut
// down and logged.
DaemonClientConnection::~DaemonClientConnection() {
    const std::size_t now = m_instanceCount.fetch_sub(1) - 1;
    lib::TimerHandle inactivity;
    {
        std::lock_guard lock(m_timerMutex);
        inactivity = std::move(m_inactivityTimer);
    }
    inactivity.reset();
    Shutdown();
    QDRM_LOG_DEBUG(kClientSection, "Destroy DaemonClientConnection from %s (now %zu)", GetLoggingName(), now);
    m_serviceUser.reset();
}

// Also called by OnHttpApiRequest for a JSON body, so both routes share the counting and the
// timer. The timer is updated after the run, so a subscription made by this very request already
// shows in the notification mask.
bool DaemonClientConnection::OnWebSocketRequest(json::DocumentCreatorReference reply,
                                                json::ConstValueReference request) {
    m_totalRequests.Add(1);
    m_jsonRpc.Run(reply, request);
    UpdateInactivityTimeoutTimer();
    return true;
}

// Tries the ways to answer in a fixed order: JSON body of a GET, JSON-RPC with the wrong verb,
// unusable target, REST route, JSON 404, service page. Each path fills the response and returns
// true.
bool DaemonClientConnection::OnHttpApiRequest(http::Response& response, const std::shared_ptr<http::Request>& request) {
    const http::Request& req = *request;
    // WhereToAnswer repeats this test to choose the place of the answer, so the two have to change
    // together.
    if (req.method() == beast_http::verb::get && View(req[beast_http::field::content_type]) == "application/json") {
        rapidjson::Document parsed;
        if (!json::ParseJSONFileText(parsed, req.body())) {
            response = ErrorDocument(req, -1, "Invalid JSON received", false);
            return true;
        }
        json::DocumentCreator reply;
        OnWebSocketRequest(json::DocumentCreatorReference(reply), json::ConstValueReference(parsed));
        // The text is made beside the replies, which go once it is, once there is room for it.
        response.body() = http::AnswerText(reply.GetDocument(), true);
        response.set(beast_http::field::content_type, "application/json");
        return true;
    }

    if (IsJsonRpcWithTheWrongVerb(req)) {
        // -32600 is the JSON-RPC code for an invalid request.
        response = ErrorDocument(req, -32600,
                                 "JSON-RPC over HTTP is sent with GET: the request in the query item \"jsonrpc\", "
                                 "or as the body of a GET with Content-Type application/json",
                                 false);
        return true;
    }

    // Only a broken escape makes a target unusable; the bare root is the service page.
    const std::string_view target = View(req.target());
    http::Query query;
    // The query is parsed without the leading slash and merely as a check. A failed parse does not
    // refuse the request by itself; the target must also fail to decode.
    if (!query.Parse(target.substr(1))) {
        std::string decoded;
        if (!ConvertHttpRequestEscapeCodes(decoded, target.begin(), target.end())) {
            response = http::ResponseBadRequest(req, "Invalid query");
            return true;
        }
    }
    if (RestApiV1::Run(*this, response, request)) return true;
    // A client that accepts exactly "application/json" gets its 404 as JSON; others get the HTML
    // page.
    if (View(req[beast_http::field::accept]) == "application/json") {
        response = ErrorDocument(req, 404, "Resource not found", true);
        return true;
    }
    response = ServicePage(req);
    return true;
}

// Decided from the header, before the body is read: a POST to the firmware upload route may be as
// large as a firmware file, and the rest keep the base class's limit.
std::size_t DaemonClientConnection::GetRequestBodyLimit(const http::Request& header) const {
    if (header.method() == beast_http::verb::post && RestApiV1::RouteKey(header) == kFirmwareUploadRoute)
        return FirmwareFileStore::kMaxFileSize;
    return SocketConnectionInterface::GetRequestBodyLimit(header);
}

// Lets a request without the needed scope be refused before its body is received.
std::string DaemonClientConnection::RefusalBeforeBody(const http::Request& header) const {
    return RestApiV1::ScopeRefusal(*this, header);
}

http::AnswerPlace DaemonClientConnection::WhereToAnswer(const http::Request& request,
                                                        const http::TargetJsonRpc& jsonRpc) const {
    // In the order the request is answered: a JSON-RPC text in the target runs whatever the
    // Content-Type says; one that does not parse is answered at once with the error.
    if (jsonRpc.Carried()) return jsonRpc.Text() ? WhereToAnswerText(*jsonRpc.Text()) : http::AnswerPlace{};
    if (request.method() == beast_http::verb::get &&
        View(request[beast_http::field::content_type]) == "application/json") {
        rapidjson::Document parsed;
        // The body is parsed here just to choose the place; OnHttpApiRequest parses it again to
        // run it. A text that does not parse gets the default place, since its answer is a short
        // error.
        return json::ParseJSONFileText(parsed, request.body()) ? WhereToAnswerText(parsed) : http::AnswerPlace{};
    }
    return RestApiV1::WhereToAnswer(request);
}

http::AnswerPlace DaemonClientConnection::WhereToAnswerText(const rapidjson::Value& text) const {
    return JsonRpcApi::WhereToAnswer(text);
}

void DaemonClientConnection::OnConnectionClosed() { Shutdown(); }

void DaemonClientConnection::UpdateInactivityTimeoutTimer() {
    // Declared before the lock, so it is destroyed after it: the old timer is released with
    // m_timerMutex free.
    lib::TimerHandle dropped;
    std::lock_guard lock(m_timerMutex);
    // A subscribed client waits for notifications, however long it stays silent.
    if (m_jsonRpc.GetNotificationMask() != 0) {
        dropped = std::move(m_inactivityTimer);
        return;
    }
    // A request moves the deadline without touching the timer, whose manager every network
    // thread would wait for: once due, the timer looks at the last request.
    m_lastRequest = std::chrono::steady_clock::now();
    if (!m_inactivityTimer) ArmInactivityTimer(kInactivityTimeout);
}

// The caller holds m_timerMutex. The callback keeps a weak pointer, because the connection owns
// the timer handle and a strong one would keep the connection alive for as long as the timer.
void DaemonClientConnection::ArmInactivityTimer(std::chrono::steady_clock::duration wait) {
    std::weak_ptr<SocketConnectionInterface> weak = weak_from_this();
    m_inactivityTimer = lib::TimerManager::Add(
        wait,
        [weak] {
            if (auto self = weak.lock()) static_cast<DaemonClientConnection&>(*self).ConnectionTimeout();
        },
        "[%s] DCC::ConnectionTimeout", GetLoggingName());
}

// Runs when the timer is due, which need not mean that the client is idle. With a limit of 60 s,
// say, and a last request 20 s ago, it arms a new timer for the remaining 40 s.
void DaemonClientConnection::ConnectionTimeout() {
    if (m_jsonRpc.GetNotificationMask() != 0) return;
    lib::TimerHandle dropped;
    std::lock_guard lock(m_timerMutex);
    dropped = std::move(m_inactivityTimer);
    // A request came while the timer waited: the wait goes on from it.
    if (const auto idle = std::chrono::steady_clock::now() - m_lastRequest; idle < kInactivityTimeout)
        return ArmInactivityTimer(kInactivityTimeout - idle);
    QDRM_LOG_DEBUG(kClientSection, "[%s] Connection timeout", GetLoggingName());
    // The strong pointer keeps the connection alive until the second timer has run. Shutdown takes
    // m_timerMutex, which is held here, so it is left to a callback of its own.
    auto self = std::static_pointer_cast<DaemonClientConnection>(shared_from_this());
    m_shutdownTimer = lib::TimerManager::Add(
        std::chrono::milliseconds(10), [self] { self->Shutdown(); },
        "[%s] DaemonClientConnection::Shutdown from timeout", GetLoggingName());
}

// Zero means that no timer is armed. A deadline already passed gives a negative time: 70 s of
// silence under a limit of 60 s gives -10 s.
std::chrono::nanoseconds DaemonClientConnection::GetTimeoutTimeLeft() const {
    std::lock_guard lock(m_timerMutex);
    if (!m_inactivityTimer) return std::chrono::nanoseconds(0);
    return m_lastRequest + kInactivityTimeout - std::chrono::steady_clock::now();
}

// Can run more than once, from the timeout, the closing of the connection and the destructor; a
// later run finds the handles already empty. CloseConnection is called without m_timerMutex, and
// m_shuttingDown is true for the span around it.
void DaemonClientConnection::Shutdown() {
    m_jsonRpc.Shutdown();
    lib::TimerHandle shutdownTimer, inactivity;
    {
        std::lock_guard lock(m_timerMutex);
        // This may be the handle of the very timer whose callback is running; moved into the
        // local, it lives until the function ends.
        shutdownTimer = std::move(m_shutdownTimer);
        m_shuttingDown.store(true);
        inactivity = std::move(m_inactivityTimer);
    }
    CloseConnection();
    m_shuttingDown.store(false);
}

}  // namespace qdrm::api
