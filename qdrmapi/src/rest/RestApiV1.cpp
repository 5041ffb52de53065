// The REST API's route table and its dispatch.
#include "qdrmapi/rest/RestApiV1.h"

#include "qdrmapi/device/CommandLineText.h"
#include "qdrmapi/jsonrpc/HeldHubs.h"
#include "qdrmapi/jsonrpc/HubLane.h"
#include "qdrmapi/jsonrpc/JsonHelpers.h"
#include "qdrmapi/jsonrpc/JsonRpcApi.h"
#include "qdrmapi/rest/RestRoutes.h"
#include "qdrmhttp/server/HttpException.h"
#include "qdrmhttp/uri/URI.h"

namespace qdrm::api {

namespace beast_http = boost::beast::http;

namespace {

using H = JsonHelpers;
using R = RestApiV1;

// A parameter segment begins with "{" or ends with "}".
bool IsParameter(std::string_view segment) {
    // The empty test comes first because front() and back() are undefined on an empty string, and
    // a doubled or trailing '/' does produce empty segments.
    return !segment.empty() && (segment.front() == '{' || segment.back() == '}');
}

// Appends to the list without clearing it, so the tables can be added one after another. Each
// route's scope pointer is dereferenced and must not be null.
void AddRoutes(std::vector<RestRouteName>& out, const char* verb, const HttpApiHandlerMap& map) {
    for (const auto& [key, entry] : map)
        out.push_back({verb, key, std::string(entry.scope->Name()), entry.alwaysRequireScope});
}

}  // namespace

// Each entry gives the handler, the scope it needs and whether that scope is required always, a
// flag handed on to HasAuthorisedScope. Request paths are looked up without their first '/', so a
// key written with one, such as "/version", is not found exactly but matches by segments, where a
// leading '/' is dropped. A literal key such as "ports/leds" must be tried before
// "ports/{portId}", which key order gives, as '{' sorts after the lowercase letters.
const HttpApiHandlerMap RestApiV1::m_httpApiHandlersGET = {
    {"/favicon.ico", {R::GET_favicon, &H::SCOPE_API_NONE, false}},
    {"/validate", {R::GET_legacy_validate, &H::SCOPE_API_NONE, false}},
    {"/version", {R::GET_legacy_version, &H::SCOPE_API_NONE, false}},
    {"/exit", {R::GET_legacy_exit, &H::SCOPE_API_ADMIN, false}},
    {"/api/v1/exit", {R::GET_legacy_exit, &H::SCOPE_API_ADMIN, false}},
    {"api/v1/config", {R::GET_config, &H::SCOPE_API_READ, false}},
    {"api/v1/details", {R::GET_details, &H::SCOPE_API_READ, false}},
    {"api/v1/endpoints", {R::GET_endpoints, &H::SCOPE_API_READ, false}},
    {"api/v1/hubs/{hubId}/endpoints", {R::GET_hubs_endpoints, &H::SCOPE_API_READ, false}},
    {"api/v1/devices", {R::GET_devices, &H::SCOPE_API_READ, false}},
    {"api/v1/devices/{deviceId}", {R::GET_devices_deviceId, &H::SCOPE_API_READ, false}},
    {"api/v1/devices/{deviceId}/endpoints", {R::GET_devices_deviceId_endpoints, &H::SCOPE_API_READ, false}},
    {"api/v1/devices/{deviceId}/descriptors", {R::GET_devices_deviceId_descriptors, &H::SCOPE_API_READ, false}},
    {"api/v1/firmware/files", {R::GET_firmware_files, &H::SCOPE_API_READ, false}},
    {"api/v1/firmware/files/{filename}", {R::GET_firmware_files_filename, &H::SCOPE_API_READ, false}},
    {"api/v1/hubs", {R::GET_hubs, &H::SCOPE_API_READ, false}},
    {"api/v1/hubs/{hubId}", {R::GET_hubs_hubId, &H::SCOPE_API_READ, false}},
    {"api/v1/hubs/{hubId}/hardware", {R::GET_hubs_hubId_firmware, &H::SCOPE_API_READ, false}},
    {"api/v1/hubs/{hubId}/firmware/update", {R::GET_hubs_hubId_firmware_update, &H::SCOPE_API_READ, false}},
    {"api/v1/hubs/{hubId}/ports", {R::GET_hubs_hubId_ports, &H::SCOPE_API_READ, false}},
    {"api/v1/hubs/{hubId}/ports/modes/supported", {R::GET_hubs_hubId_ports_modes_supported, &H::SCOPE_API_READ, false}},
    // Read all LEDs at "ports/leds"; they are set at "ports/led".
    {"api/v1/hubs/{hubId}/ports/leds", {R::GET_hubs_hubId_ports_led, &H::SCOPE_API_READ, false}},
    {"api/v1/hubs/{hubId}/ports/{portId}", {R::GET_hubs_hubId_ports_portId, &H::SCOPE_API_READ, false}},
    {"api/v1/hubs/{hubId}/ports/{portId}/led", {R::GET_hubs_hubId_ports_portId_led, &H::SCOPE_API_READ, false}},
};

// The routes for "dfu/enter" and "reboot" share a handler, and are the ones that set the flag to
// require their scope always. WhereToAnswer compares the settings and command keys as text, so a
// key renamed here must be renamed there too.
const HttpApiHandlerMap RestApiV1::m_httpApiHandlersPOST = {
    {"api/v1/config", {R::POST_config, &H::SCOPE_API_WRITE, false}},
    {"api/v1/firmware/files/{filename}", {R::POST_firmware_files_filename, &H::SCOPE_FIRMWARE, false}},
    {"api/v1/hubs/{hubId}/command", {R::POST_hubs_hubId_command, &H::SCOPE_API_WRITE, false}},
    {"api/v1/hubs/{hubId}/apple/dfu/enter", {R::POST_hubs_dfu, &H::SCOPE_API_DFU, true}},
    {"api/v1/hubs/{hubId}/apple/reboot", {R::POST_hubs_dfu, &H::SCOPE_API_DFU, true}},
    {"api/v1/hubs/{hubId}/firmware/update", {R::POST_hubs_hubId_firmware_update, &H::SCOPE_FIRMWARE, false}},
    {"api/v1/hubs/{hubId}/ports/{portId}/apple/dfu/enter", {R::POST_hubs_ports_dfu, &H::SCOPE_API_DFU, true}},
    {"api/v1/hubs/{hubId}/ports/{portId}/apple/reboot", {R::POST_hubs_ports_dfu, &H::SCOPE_API_DFU, true}},
    {"api/v1/hubs/{hubId}/ports/led", {R::POST_hubs_hubId_ports_led, &H::SCOPE_API_WRITE, false}},
    {"api/v1/hubs/{hubId}/ports/{portId}/led", {R::POST_hubs_hubId_ports_portId_led, &H::SCOPE_API_WRITE, false}},
    {"api/v1/hubs/{hubId}/ports/mode", {R::POST_hubs_hubId_ports_mode, &H::SCOPE_API_WRITE, false}},
    {"api/v1/hubs/{hubId}/ports/{portId}/mode", {R::POST_hubs_hubId_ports_portId_mode, &H::SCOPE_API_WRITE, false}},
    {"api/v1/hubs/{hubId}/settings", {R::POST_hubs_hubId_settings, &H::SCOPE_HUB_SETTINGS, false}},
};

const HttpApiHandlerMap RestApiV1::m_httpApiHandlersDELETE = {
    {"api/v1/firmware/files/{filename}", {R::DELETE_firmware_files_filename, &H::SCOPE_FIRMWARE, false}},
};

std::vector<RestRouteName> ListRestRoutes() {
    // The order is GET, POST, DELETE, and within each verb the order of its table.
    std::vector<RestRouteName> routes;
    AddRoutes(routes, "GET", RestApiV1::m_httpApiHandlersGET);
    AddRoutes(routes, "POST", RestApiV1::m_httpApiHandlersPOST);
    AddRoutes(routes, "DELETE", RestApiV1::m_httpApiHandlersDELETE);
    return routes;
}

void SplitPathElements(std::vector<std::string>& out, std::string_view path, char separator) {
    // Only one leading separator is dropped. Other empty elements are kept: "/a//b/" gives "a",
    // "", "b" and "", and an empty path gives one empty element. A trailing '/' thus makes a path
    // one segment longer, and "api/v1/hubs/7/" does not match the key "api/v1/hubs/{hubId}".
    // Elements are appended to what the list already holds.
    if (!path.empty() && path.front() == separator) path.remove_prefix(1);
    for (std::size_t at = path.find(separator); at != std::string_view::npos; at = path.find(separator)) {
        out.emplace_back(path.substr(0, at));
        path.remove_prefix(at + 1);
    }
    out.emplace_back(path);
}

// The key "api/v1/hubs/{hubId}/ports/{portId}" against the segments of "api/v1/hubs/12/ports/3"
// captures hubId as "12" and portId as "3". The captures mean something only when the result is
// true, since a mismatch found late leaves the earlier ones behind.
bool MatchRouteKey(std::string_view key, const std::vector<std::string>& requestSegments, PathCaptures& captures) {
    std::vector<std::string> keySegments;
    SplitPathElements(keySegments, key, '/');
    if (keySegments.size() != requestSegments.size()) return false;
    captures.clear();
    for (std::size_t i = 0; i < keySegments.size(); ++i) {
        const std::string& segment = keySegments[i];
        const std::string& given = requestSegments[i];
        if (!IsParameter(segment)) {
            if (segment != given) return false;
            continue;
        }
        // A parameter needs at least one character between its braces, and an empty segment in the
        // request does not fill one.
        if (segment.size() < 3 || given.empty()) return false;
        // Drops the first and last character, the braces, to leave the name. The value is kept as
        // it stands in the path, still URI-encoded; whoever uses it decodes it.
        captures.emplace_back(segment.substr(1, segment.size() - 2), given);
    }
    return true;
}

DCCQuery::DCCQuery(http::CommonApiInterface& connection, std::shared_ptr<http::Request> request)
    : m_connection(connection) {
    m_request = std::move(request);
    // Read from the member, because the parameter has been moved from by now. The view points into
    // the request, which the query keeps alive through its shared pointer.
    const std::string_view target(m_request->target().data(), m_request->target().size());
    // Drops the leading '/', which is why most keys in the tables have none. The empty case is
    // tested because substr(1) on an empty view would throw.
    Parse(target.empty() ? target : target.substr(1));
}

const HttpApiHandlerMap& DCCQuery::GetHandlerMap(beast_http::verb verb) {
    switch (verb) {
        case beast_http::verb::delete_: return RestApiV1::m_httpApiHandlersDELETE;
        case beast_http::verb::get: return RestApiV1::m_httpApiHandlersGET;
        case beast_http::verb::post: return RestApiV1::m_httpApiHandlersPOST;
        // A caller that must not throw has to check the verb before it asks for a table, as
        // FindRequestRoute does.
        default: throw http::http_exception(400, "Unsupported HTTP verb");
    }
}

namespace {

// The route `path` reaches, exactly or else segment by segment in key order; null when
// none. `captures` holds the parameters of a route matched by segments.
const HttpApiHandlerMap::value_type* FindRoute(const HttpApiHandlerMap& map, const std::string& path,
                                               PathCaptures& captures) {
    // An exact match returns with no captures, so what the caller's list held before must not
    // survive it. The pointer returned points into one of the static tables and stays valid after
    // the call.
    captures.clear();
    if (const auto exact = map.find(path); exact != map.end()) return &*exact;
    std::vector<std::string> segments;
    SplitPathElements(segments, path, '/');
    for (const auto& route : map)
        if (MatchRouteKey(route.first, segments, captures)) return &route;
    return nullptr;
}

}  // namespace

// There are three ways out without a handler or with one: null when no route matches, an exception
// for an unsupported verb (400) or a missing scope (401), and otherwise the handler, with the path
// parameters stored for it to read.
HttpApiHandler DCCQuery::GetHandler(beast_http::verb verb) {
    PathCaptures captures;
    const auto* route = FindRoute(GetHandlerMap(verb), m_path, captures);
    if (!route) return nullptr;
    if (!captures.empty()) {
        m_pathParameters.clear();
        // A later capture of the same name replaces an earlier one.
        for (auto& [name, value] : captures) m_pathParameters.insert_or_assign(std::move(name), std::move(value));
    }
    // The check stands before the handler is handed out, so a caller cannot get hold of one that
    // the connection may not use.
    CheckScope(route->second);
    return route->second.handler;
}

namespace {

// Why `connection` may not use the route; empty when it may.
std::string MissingScope(const http::CommonApiInterface& connection, const HttpApiHandlerEntry& entry) {
    // The empty text stands for permission, so that CheckScope can throw the refusal while
    // ScopeRefusal returns the same words without an exception.
    if (connection.HasAuthorisedScope(*entry.scope, entry.alwaysRequireScope)) return {};
    return "Permission denied. Requires scope " + std::string(entry.scope->Name());
}

}  // namespace

void DCCQuery::CheckScope(const HttpApiHandlerEntry& entry) const {
    // The refusal is passed as an argument to "%s" and not as the format itself, so a '%' in it
    // would be plain text.
    if (const std::string refusal = MissingScope(m_connection, entry); !refusal.empty())
        throw http::http_exception(401, "%s", refusal.c_str());
}

namespace {

// The route the request reaches, with the parameters its path gives; null when none.
const HttpApiHandlerMap::value_type* FindRequestRoute(const http::Request& request, PathCaptures& captures) {
    // Other verbs are turned away here because GetHandlerMap throws for them. The three callers
    // below then give their empty or default result instead of an exception.
    const beast_http::verb verb = request.method();
    if (verb != beast_http::verb::get && verb != beast_http::verb::post && verb != beast_http::verb::delete_)
        return nullptr;
    // The path as DCCQuery reads it.
    const std::string_view target(request.target().data(), request.target().size());
    http::Query query;
    query.Parse(target.empty() ? target : target.substr(1));
    return FindRoute(DCCQuery::GetHandlerMap(verb), query.m_path, captures);
}

}  // namespace

// Gives the key as the table spells it, with "{hubId}" and not the hub's name, so requests for
// different hubs share one key. Empty when no route matches.
std::string RestApiV1::RouteKey(const http::Request& request) {
    PathCaptures captures;
    const auto* route = FindRequestRoute(request, captures);
    return route ? route->first : std::string();
}

// Needs only the method and target, so it can be asked before the body is there. An empty result
// means either that the scope is held or that no route matches; it does not prove that the route
// exists.
std::string RestApiV1::ScopeRefusal(const http::CommonApiInterface& connection, const http::Request& header) {
    PathCaptures captures;
    const auto* route = FindRequestRoute(header, captures);
    return route ? MissingScope(connection, route->second) : std::string();
}

// Looks up the route without running it. Routes outside hubs and devices get the default place, a
// hub or port entry that can be built from held data gets a place that carries that data, and the
// rest get the hub's lane and whether the request is a script.
http::AnswerPlace RestApiV1::WhereToAnswer(const http::Request& request) {
    PathCaptures captures;
    const auto* route = FindRequestRoute(request, captures);
    if (!route || !(route->first.starts_with("api/v1/hubs") || route->first.starts_with("api/v1/devices"))) return {};
    // The hub's name as the route reads it (GetHubForQuery); a later capture of the name wins.
    std::string hub;
    bool named = false;
    for (const auto& [name, value] : captures)
        if (name == "hubId") {
            hub = http::DecodeURI(value);
            named = true;
        }
    // The entries of a hub and its ports are built from what the service holds of it, of
    // the hub as this look finds it.
    const std::string_view key = route->first;
    // These keys must stay spelled as in the GET table. One that no longer matched would not fail,
    // but its requests would lose the held data and go to the hub's lane.
    if (named && (key == "api/v1/hubs/{hubId}" || key == "api/v1/hubs/{hubId}/ports" ||
                  key == "api/v1/hubs/{hubId}/ports/{portId}")) {
        auto held = std::make_shared<HeldHubs>();
        // StringRef does not copy the name, so the string it points to has to outlive the call. If
        // the data cannot be read from what is held, the code goes on to the lane below.
        if (JsonRpcApi::ReadsHeldData(*held, rapidjson::Value(rapidjson::StringRef(hub.data(), hub.size())))) {
            http::AnswerPlace place;
            place.hold = std::move(held);
            return place;
        }
    }
    // A script of several command lines, or of the hub's settings, gives its turn between them.
    const bool script = key == "api/v1/hubs/{hubId}/settings" ||
                        (key == "api/v1/hubs/{hubId}/command" && SplitCommandLines(request.body()).size() > 1);
    // The lane is empty when the path names no hub, as for the device routes. A command body with
    // a single line is no script, having no gap in which to give a turn; with two lines it is one.
    return {true, named ? HubLaneOf(hub) : std::string(), request.method() == beast_http::verb::post && script};
}

bool RestApiV1::Run(http::CommonApiInterface& connection, http::Response& reply,
                    const std::shared_ptr<http::Request>& request) {
    // False means that no route matched and the reply was not touched; otherwise the handler's own
    // result is returned. The exceptions of GetHandler pass through to the caller, which has to
    // turn them into a reply.
    DCCQuery query(connection, request);
    const HttpApiHandler handler = query.GetHandler(request->method());
    return handler && handler(reply, query);
}

}  // namespace qdrm::api
