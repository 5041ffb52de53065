#pragma once
// Version 1 of the REST API: three route maps (GET, POST, DELETE), the dispatcher that
// the client connection calls for every HTTP request that is neither JSON-RPC nor a
// built-in page, and the route handlers. A handler writes its whole reply, errors
// included, and returns true; the dispatcher answers false when no route matches, and
// throws http_exception 400 for another verb and 401 for a scope the client lacks.
#include <map>
#include <memory>
#include <string>

#include "qdrmhttp/server/CommonApiInterface.h"
#include "qdrmhttp/server/JWTScopeType.h"
#include "qdrmhttp/server/Message.h"
#include "qdrmhttp/server/Query.h"
#include "qdrmhttp/server/SocketConnectionInterface.h"

namespace qdrm::api {

class DCCQuery;

// Fills the reply; true when it produced one.
using HttpApiHandler = bool (*)(http::Response& reply, DCCQuery& query);

struct HttpApiHandlerEntry {
    HttpApiHandler handler = nullptr;
    const http::JWTScopeType* scope = nullptr;
    // The scope is needed also from a connection that presented no token.
    bool alwaysRequireScope = false;
};

using HttpApiHandlerMap = std::map<std::string, HttpApiHandlerEntry>;

// One REST request as a handler sees it: the query's path (the target without its first
// character, before any "?", a leading run of "/" made one) and arguments, the
// parameters the matched route captured, and the connection it came on.
class DCCQuery : public http::Query {
public:
    DCCQuery(http::CommonApiInterface& connection, std::shared_ptr<http::Request> request);

    // The verb's route map; any verb but GET, POST and DELETE throws http_exception 400
    // "Unsupported HTTP verb".
    static const HttpApiHandlerMap& GetHandlerMap(boost::beast::http::verb verb);
    // The handler of the route the path matches (exactly, else segment by segment in key
    // order), after its scope check (http_exception 401); null when none matches.
    HttpApiHandler GetHandler(boost::beast::http::verb verb);

    const http::Request& GetRequest() const { return *m_request; }

    Arguments m_pathParameters;
    http::CommonApiInterface& m_connection;

private:
    void CheckScope(const HttpApiHandlerEntry& entry) const;
};

class RestApiV1 {
public:
    // The request answered into `reply`; false when no route matches.
    static bool Run(http::CommonApiInterface& connection, http::Response& reply,
                    const std::shared_ptr<http::Request>& request);
    // The key of the route the request reaches, before any check of its scope; empty when
    // none does.
    static std::string RouteKey(const http::Request& request);
    // Why `connection` may not make the request, as its route needs a scope its token lacks
    // (the text of the 401); empty when it may, or when no route matches. Told by the
    // header alone, so that such a request is refused before its body is read.
    static std::string ScopeRefusal(const http::CommonApiInterface& connection, const http::Request& header);
    // A request for a route of the hubs or of the USB devices, which may wait on a hub's
    // serial link, is answered on the job pool; one for a route of one hub waits in that
    // hub's lane. The entries of a hub and of its ports, of a hub whose held data may be
    // read (JsonRpcApi::ReadsHeldData), are answered at once, of the hub held by that look.
    static http::AnswerPlace WhereToAnswer(const http::Request& request);

    static const HttpApiHandlerMap m_httpApiHandlersGET;
    static const HttpApiHandlerMap m_httpApiHandlersPOST;
    static const HttpApiHandlerMap m_httpApiHandlersDELETE;

    // The service and its devices.
    static bool GET_favicon(http::Response& reply, DCCQuery& query);
    static bool GET_legacy_validate(http::Response& reply, DCCQuery& query);
    static bool GET_legacy_version(http::Response& reply, DCCQuery& query);
    static bool GET_legacy_exit(http::Response& reply, DCCQuery& query);
    static bool GET_config(http::Response& reply, DCCQuery& query);
    static bool GET_details(http::Response& reply, DCCQuery& query);
    static bool GET_endpoints(http::Response& reply, DCCQuery& query);
    static bool GET_devices(http::Response& reply, DCCQuery& query);
    static bool GET_devices_deviceId(http::Response& reply, DCCQuery& query);
    static bool GET_devices_deviceId_endpoints(http::Response& reply, DCCQuery& query);
    static bool GET_devices_deviceId_descriptors(http::Response& reply, DCCQuery& query);
    static bool GET_firmware_files(http::Response& reply, DCCQuery& query);
    static bool GET_firmware_files_filename(http::Response& reply, DCCQuery& query);

    // Hubs and their ports.
    static bool GET_hubs(http::Response& reply, DCCQuery& query);
    static bool GET_hubs_hubId(http::Response& reply, DCCQuery& query);
    static bool GET_hubs_endpoints(http::Response& reply, DCCQuery& query);
    static bool GET_hubs_hubId_firmware(http::Response& reply, DCCQuery& query);
    static bool GET_hubs_hubId_firmware_update(http::Response& reply, DCCQuery& query);
    static bool GET_hubs_hubId_ports(http::Response& reply, DCCQuery& query);
    static bool GET_hubs_hubId_ports_modes_supported(http::Response& reply, DCCQuery& query);
    static bool GET_hubs_hubId_ports_led(http::Response& reply, DCCQuery& query);
    static bool GET_hubs_hubId_ports_portId(http::Response& reply, DCCQuery& query);
    static bool GET_hubs_hubId_ports_portId_led(http::Response& reply, DCCQuery& query);

    // Changes.
    static bool POST_config(http::Response& reply, DCCQuery& query);
    static bool POST_hubs_hubId_command(http::Response& reply, DCCQuery& query);
    static bool POST_hubs_hubId_ports_led(http::Response& reply, DCCQuery& query);
    static bool POST_hubs_hubId_ports_portId_led(http::Response& reply, DCCQuery& query);
    static bool POST_hubs_hubId_ports_mode(http::Response& reply, DCCQuery& query);
    static bool POST_hubs_hubId_ports_portId_mode(http::Response& reply, DCCQuery& query);
    static bool POST_hubs_hubId_settings(http::Response& reply, DCCQuery& query);

    // Firmware files, firmware updates and attached Apple devices.
    static bool POST_firmware_files_filename(http::Response& reply, DCCQuery& query);
    static bool DELETE_firmware_files_filename(http::Response& reply, DCCQuery& query);
    static bool POST_hubs_hubId_firmware_update(http::Response& reply, DCCQuery& query);
    static bool POST_hubs_dfu(http::Response& reply, DCCQuery& query);
    static bool POST_hubs_ports_dfu(http::Response& reply, DCCQuery& query);
};

}  // namespace qdrm::api
