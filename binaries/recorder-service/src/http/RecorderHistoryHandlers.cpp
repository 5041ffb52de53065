// The history handlers: a query of the recorder's database, then its reply in the
// classic or the paged form.
#include "RecorderRequest.h"
#include "qdrmhttp/server/StandardResponses.h"
#include "qdrmrecorder/Recorder.h"
#include "qdrmrecorder/http/RecorderClientConnection.h"

namespace qdrm {

namespace {

using recorderhttp::IsVersion1;
using recorderhttp::ReadPage;
using recorderhttp::ReadWindow;
using recorderhttp::SendJson;
using recorderhttp::SendNotFound;
using recorderhttp::WantsPaging;

const http::JWTScopeType kWrite{"API.Write"};

// The recorder, or nothing while the service starts or stops.
Recorder& TheRecorder() {
    auto* recorder = Recorder::Instance();
    if (!recorder) throw std::runtime_error("The recorder is not running");
    return *recorder;
}

}  // namespace

bool RecorderClientConnection::DoHttpGetDeviceStateHistory(const std::string& serial, http::Response& response,
                                                           const http::Query& query) {
    const auto window = ReadWindow(response, query, true);
    if (!window) return true;
    std::vector<query::FetchDeviceInfoData> states;
    if (!TheRecorder().FetchDeviceInfo(states, serial, window->m_start, window->m_end)) {
        SendNotFound(response, query, "Device", serial);
        return true;
    }
    const query::DeviceHistory history = query::BucketDeviceHistory(states, *window);
    json::JsonWriter out;
    if (WantsPaging(query))
        history::DoHttpGetDeviceStateHistoryPaginated(out, history, serial, ReadPage(query));
    else
        history::DoHttpGetDeviceStateHistoryArray(out, history);
    SendJson(response, query, out);
    return true;
}

bool RecorderClientConnection::DoHttpGetDeviceEventHistory(const std::string& serial, http::Response& response,
                                                           const http::Query& query) {
    const auto window = ReadWindow(response, query, false);
    if (!window) return true;
    std::vector<query::FetchDeviceEventData> events;
    if (!TheRecorder().FetchDeviceEvents(events, serial, window->m_start, window->m_end)) {
        SendNotFound(response, query, "Device", serial);
        return true;
    }
    json::JsonWriter out;
    if (WantsPaging(query))
        history::DoHttpGetDeviceEventHistoryPaginated(out, events, serial, ReadPage(query));
    else
        history::DoHttpGetDeviceEventHistoryArray(out, events);
    SendJson(response, query, out);
    return true;
}

bool RecorderClientConnection::DoHttpGetDeviceInfo(const std::string& serial, http::Response& response,
                                                   const http::Query& query) {
    query::SearchDevicesData info;
    if (!TheRecorder().GetDeviceInfo(info, serial)) {
        SendNotFound(response, query, "Device", serial);
        return true;
    }
    json::JsonWriter out;
    if (IsVersion1(query))
        history::DoHttpGetDeviceInfoV1(out, info);
    else
        history::DoHttpGetDeviceInfoClassic(out, info);
    SendJson(response, query, out);
    return true;
}

bool RecorderClientConnection::DoHttpGetHubHealthHistory(const std::string& serial, http::Response& response,
                                                         const http::Query& query) {
    const auto window = ReadWindow(response, query, true);
    if (!window) return true;
    std::vector<query::FetchHubHealthHistoryData> samples;
    if (!TheRecorder().FetchHubHealthHistory(samples, serial, window->m_start, window->m_end)) {
        SendNotFound(response, query, "Hub", serial);
        return true;
    }
    const query::HealthHistory history = query::BucketHealthHistory(samples, *window);
    json::JsonWriter out;
    if (WantsPaging(query))
        history::DoHttpGetHubHealthHistoryPaginated(out, history, serial, ReadPage(query));
    else
        history::DoHttpGetHubHealthHistoryArray(out, history);
    SendJson(response, query, out);
    return true;
}

bool RecorderClientConnection::DoHttpGetHubStateHistory(const std::string& serial, http::Response& response,
                                                        const http::Query& query) {
    const auto window = ReadWindow(response, query, true);
    if (!window) return true;
    std::vector<query::FetchHubInfoData> states;
    query::DeviceDataById devices;
    if (!TheRecorder().FetchHubInfo(states, devices, serial, window->m_start, window->m_end)) {
        SendNotFound(response, query, "Hub", serial);
        return true;
    }
    const query::HubHistory history = query::BucketHubHistory(states, *window);
    json::JsonWriter out;
    if (WantsPaging(query))
        history::DoHttpGetHubStateHistoryPaginated(out, history, devices, serial, ReadPage(query));
    else
        history::DoHttpGetHubStateHistoryArray(out, history, devices);
    SendJson(response, query, out);
    return true;
}

bool RecorderClientConnection::DoHttpGetHubEventHistory(const std::string& serial, http::Response& response,
                                                        const http::Query& query) {
    std::vector<query::FetchHubEventData> events;
    if (!TheRecorder().FetchHubEvents(events, serial)) {
        SendNotFound(response, query, "Hub", serial);
        return true;
    }
    json::JsonWriter out;
    if (WantsPaging(query))
        history::DoHttpGetHubEventHistoryPaginated(out, events, serial, ReadPage(query));
    else
        history::DoHttpGetHubEventHistoryArray(out, events);
    SendJson(response, query, out);
    return true;
}

bool RecorderClientConnection::DoHttpAcknowledgeHubEventHistory(const std::string& serial, http::Response& response,
                                                                const http::Query& query) {
    if (!MayAct(response, *query.m_request, kWrite)) return true;
    if (!TheRecorder().AcknowledgeHubEvents(serial)) {
        response = http::ResponseServerError(*query.m_request, "Error acknowledging errors");
        return true;
    }
    json::JsonWriter out;
    out.Value(true);
    SendJson(response, query, out);
    return true;
}

bool RecorderClientConnection::DoHttpGetHubLastSeen(const std::string& serial, http::Response& response,
                                                    const http::Query& query) {
    std::int64_t firstSeen = 0, lastSeen = 0;
    if (!TheRecorder().FetchHubLastSeen(firstSeen, lastSeen, serial)) {
        SendNotFound(response, query, "Hub", serial);
        return true;
    }
    json::JsonWriter out;
    out.StartObject();
    if (IsVersion1(query)) {
        out.Key("result").StartObject();
        out.Key("seen").StartObject();
        out.Member("firstSeen", history::Milliseconds(firstSeen)).Member("lastSeen", history::Milliseconds(lastSeen));
        out.EndObject();
        history::AddHubEntryDetails(out, serial);
        out.EndObject();
    } else {
        out.Member("FirstSeen", firstSeen).Member("LastSeen", lastSeen);
    }
    out.EndObject();
    SendJson(response, query, out);
    return true;
}

bool RecorderClientConnection::DoHttpSearch(const std::string& expression, http::Response& response,
                                            const http::Query& query) {
    query::SearchDevicesMap found;
    if (!TheRecorder().FindDevicesMatchingRegexp(found, expression)) {
        response = http::ResponseServerError(*query.m_request, "Error performing query");
        return true;
    }
    json::JsonWriter out;
    if (WantsPaging(query))
        history::DoHttpSearchPaginated(out, found, ReadPage(query));
    else
        history::DoHttpSearchArray(out, found);
    SendJson(response, query, out);
    return true;
}

bool RecorderClientConnection::DoHttpGetRfidEvents(const std::string& card, http::Response& response,
                                                   const http::Query& query) {
    const auto window = ReadWindow(response, query, false);
    if (!window) return true;
    std::vector<query::FetchRfidEventData> events;
    if (!TheRecorder().FetchRfidEvents(events, window->m_start, window->m_end, card)) {
        response = http::ResponseServerError(*query.m_request, "Error performing query");
        return true;
    }
    json::JsonWriter out;
    if (WantsPaging(query))
        history::DoHttpGetRfidEventsPaginated(out, events, ReadPage(query));
    else
        history::DoHttpGetRfidEventsArray(out, events);
    SendJson(response, query, out);
    return true;
}

}  // namespace qdrm
