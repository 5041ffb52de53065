// The version 1 routes: /api/v1/devices, /api/v1/hubs, /api/v1/search and /api/v1/rfid.
// A path that matches none, or with segments left over, is not handled.
#include "RecorderRequest.h"
#include "qdrmhttp/uri/URI.h"
#include "qdrmlib/Log.h"
#include "qdrmrecorder/http/RecorderClientConnection.h"

namespace qdrm {

namespace {

// The next segment, percent-decoded.
std::string NextSegment(http::Query& query) { return http::DecodeURI(query.ConsumePath()); }

// ConsumePath takes segments off m_path, so whatever is still there was not matched by a route.
bool NothingLeft(const http::Query& query) { return query.m_path.empty(); }

}  // namespace

// Expects a path below /api/, which DoHttpGetProcess checks before it calls this. False means not
// handled, and no answer has been written.
bool RecorderClientConnection::HttpGetProcessAPI(http::Response& response, http::Query& query) {
    QDRM_ASSERT(query.m_fullPath.starts_with("/api/"));
    // Drops "api". What is left starts with the slash that followed it, as the next assertion
    // states.
    query.ConsumePath();
    QDRM_ASSERT(query.m_path[0] == '/');
    if (query.ConsumePath() != "v1") return false;
    return APIv1(response, query);
}

bool RecorderClientConnection::APIv1(http::Response& response, http::Query& query) {
    // Set before routing because the same handlers also serve the classic query API and must know
    // which form to write.
    recorderhttp::SetVersion1(query);
    const std::string route = query.ConsumePath();
    if (route == "devices") return APIv1_devices(response, query);
    if (route == "hubs") return APIv1_hubs(response, query);
    // Both take exactly one segment: /api/v1/search/abc searches for "abc", while a missing or an
    // extra segment is not handled.
    if (route == "search" || route == "rfid") {
        const std::string text = NextSegment(query);
        if (text.empty() || !NothingLeft(query)) return false;
        return route == "search" ? DoHttpSearch(text, response, query) : DoHttpGetRfidEvents(text, response, query);
    }
    return false;
}

// Handles /devices/{serial}, alone or followed by history or events. The serial is decoded after
// it was split off, so an escaped slash in it does not start a new segment.
bool RecorderClientConnection::APIv1_devices(http::Response& response, http::Query& query) {
    const std::string serial = NextSegment(query);
    if (serial.empty()) return false;
    const std::string segment = query.ConsumePath();
    if (!NothingLeft(query)) return false;
    if (segment.empty()) return DoHttpGetDeviceInfo(serial, response, query);
    if (segment == "history") return DoHttpGetDeviceStateHistory(serial, response, query);
    if (segment == "events") return DoHttpGetDeviceEventHistory(serial, response, query);
    return false;
}

// Unlike a device, a hub has no reply for its serial alone: an empty segment falls through to
// false.
bool RecorderClientConnection::APIv1_hubs(http::Response& response, http::Query& query) {
    const std::string serial = NextSegment(query);
    if (serial.empty()) return false;
    const std::string segment = query.ConsumePath();
    // Tested before NothingLeft, because events may be followed by one more segment, which
    // APIv1_hub_events checks itself.
    if (segment == "events") return APIv1_hub_events(serial, response, query);
    if (!NothingLeft(query)) return false;
    if (segment == "health") return DoHttpGetHubHealthHistory(serial, response, query);
    if (segment == "history") return DoHttpGetHubStateHistory(serial, response, query);
    if (segment == "last-seen") return DoHttpGetHubLastSeen(serial, response, query);
    return false;
}

// /events alone lists the alarms and /events/acknowledge acknowledges them; anything else is not
// handled.
bool RecorderClientConnection::APIv1_hub_events(const std::string& serial, http::Response& response,
                                                http::Query& query) {
    const std::string segment = query.ConsumePath();
    if (!NothingLeft(query)) return false;
    if (segment.empty()) return DoHttpGetHubEventHistory(serial, response, query);
    if (segment == "acknowledge") return DoHttpAcknowledgeHubEventHistory(serial, response, query);
    return false;
}

}  // namespace qdrm
