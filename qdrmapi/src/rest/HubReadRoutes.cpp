// The hubs and their ports as the service sees them: entries built from what the hubs
// reported already, and the hubs' own answers about port modes and LEDs.
#include <chrono>
#include <mutex>

#include "RestReplies.h"
#include "RestResolvers.h"
#include "qdrmapi/device/LocalDevice.h"
#include "qdrmapi/discovery/CoreDiscovery.h"
#include "qdrmapi/jsonrpc/DaemonDictionary.h"
#include "qdrmapi/rest/RestEntries.h"
#include "qdrmlib/json/ConstValueReference.h"

namespace qdrm::api {

using rest::ReplyJson;

namespace beast_http = boost::beast::http;

namespace {

// The hub's JSON answer to a read command, or the error text in `error`.
bool AskHub(LocalDevice& hub, const std::string& command, rapidjson::Document& answer, const Device::ErrorText& error) {
    // This waits for the hub's reply, bounded by kHubCommandTimeout, so the calling route can take
    // that long. On false the answer must not be used; the caller decides whether the error text
    // is reported or dropped.
    return hub.SendCommandWaitJSONResult(command, answer, error, false, kHubCommandTimeout);
}

// The answer's result.ports; null when it has none.
const rapidjson::Value* PortsOf(const rapidjson::Value& answer) {
    // Each level is checked before the next is looked up, since a hub may answer with anything.
    // The pointer returned points into the answer, which must outlive it. A "ports" member that is
    // JSON null still gives a non-null pointer, so callers check the value's type as well.
    if (!answer.IsObject()) return nullptr;
    const auto result = answer.FindMember("result");
    if (result == answer.MemberEnd() || !result->value.IsObject()) return nullptr;
    const auto ports = result->value.FindMember("ports");
    return ports == result->value.MemberEnd() ? nullptr : &ports->value;
}

// False after answering 503 when the hub's port states are not current: a port entry
// carries them as current.
bool PortStatesCurrent(http::Response& reply, const DCCQuery& query, const Device& hub) {
    // A caller that gets false must stop there, as the reply is already written. The Retry-After
    // header of 1 tells the client that the 503 is passing and that it may ask again after a
    // second.
    const DictionaryResult current = CurrentReading(hub, HeldReading::PortStates);
    if (current.IsOk()) return true;
    rest::ReplyError(reply, query, 503, current.m_detail);
    reply.set(beast_http::field::retry_after, "1");
    return false;
}

void AddMode(json::ValueReference list, const char* mode, const char* description) {
    // The list must already be an array, as the new element is pushed onto it and then filled
    // through the reference.
    json::ValueReference element = list.push_back();
    element["mode"] = mode;
    element["description"] = description;
}

}  // namespace

bool RestApiV1::GET_hubs(http::Response& reply, DCCQuery& query) {
    json::DocumentCreator document;
    json::ValueReference list = json::ValueReference(document)["result"];
    // Made an array before anything is added, so that with no discovery running or no hub ready
    // the client still gets an empty list and not a null.
    list.GetValue().SetArray();
    if (CoreDiscovery* discovery = CoreDiscovery::Instance())
        for (const auto& [descriptor, hub] : discovery->GetDiscoveredDevices())
            // Hubs not ready (locked, updating, still being read) are left out.
            if (hub && hub->WaitForDataReady()) CreateHubEntry(list.push_back(), hub);
    ReplyJson(reply, query, document.GetDocument());
    return true;
}

bool RestApiV1::GET_hubs_hubId(http::Response& reply, DCCQuery& query) {
    // On a null handle the resolver has already written the refusal into the reply. The route
    // returns true all the same: true means the request was answered, not that it succeeded. The
    // other hub routes follow the same rule.
    const DeviceHandle hub = GetHubForQuery(reply, query, false, false);
    if (!hub) return true;
    json::DocumentCreator document;
    CreateHubEntry(json::ValueReference(document)["result"], hub);
    ReplyJson(reply, query, document.GetDocument());
    return true;
}

bool RestApiV1::GET_hubs_endpoints(http::Response& reply, DCCQuery& query) {
    const LocalDeviceHandle hub = GetLocalHubForQuery(reply, query, false, false);
    if (!hub) return true;
    // Stays false, the value passed to the hub, unless the request's "combined" argument changes
    // it.
    bool combined = false;
    http::Query::GetArgumentHelper(combined, query.m_arguments, "combined");
    json::DocumentCreator document;
    Device::GetEndpointUsageToJSON(json::ValueReference(document)["result"], hub->GetEndPointMemoryUsage(combined));
    ReplyJson(reply, query, document.GetDocument());
    return true;
}

bool RestApiV1::GET_hubs_hubId_firmware(http::Response& reply, DCCQuery& query) {
    // Reached through the key ending in "/hardware", not "/firmware". It lists one element for
    // each firmware code the hub requires, with the versions and serial number of the board that
    // the code belongs to.
    const LocalDeviceHandle hub = GetLocalHubForQuery(reply, query, true, false);
    if (!hub) return true;
    // Both are asked for before the identity blocks are locked, which keeps the locks down to the
    // loop that reads the blocks.
    const std::string hardware = hub->GetHardware();
    const std::vector<std::string> codes = hub->GetFirmwareRequirements(true);
    json::DocumentCreator document;
    json::ValueReference list = json::ValueReference(document)["result"];
    list.GetValue().SetArray();
    data::DeviceData& blocks = hub->GetDeviceData();
    // The three accessors are built unlocked, because the scoped_lock below takes them together.
    // Locking them one by one here could deadlock against a thread that takes them in another
    // order.
    IDataAccessorInstance<data::id> main(blocks.m_id, std::defer_lock);
    IDataAccessorInstance<data::id> proxy(blocks.m_proxy_id, std::defer_lock);
    IDataAccessorInstance<data::id> display(blocks.m_display_id, std::defer_lock);
    {
        std::scoped_lock lock(main, proxy, display);
        for (const std::string& code : codes) {
            // The arguments go main, display, proxy, while the declarations above go main, proxy,
            // display. All three have the same type, so a swap would compile and report the wrong
            // board. The reference points into a locked block and must not be used after the
            // lock's scope ends.
            const data::id& board = data::BoardIdentity(code, *main, *display, *proxy);
            json::ValueReference element = list.push_back();
            element["description"] = hardware;
            element["firmware"]["version"] = board.m_firmwareRevision;
            element["firmware"]["type"] = board.m_formFactor;
            element["firmware"]["hardwareId"] = static_cast<std::int32_t>(board.m_boardID);
            element["bootloader"]["version"] = board.m_bootloaderRevision;
            // A board without a serial number of its own is listed under the main board's.
            element["serialNumber"] = board.m_serialNumber.empty() ? main->m_serialNumber : board.m_serialNumber;
        }
    }
    ReplyJson(reply, query, document.GetDocument());
    return true;
}

bool RestApiV1::GET_hubs_hubId_ports(http::Response& reply, DCCQuery& query) {
    const DeviceHandle hub = GetHubForQuery(reply, query, false, false);
    // The null check has to come first, as the second test dereferences the hub. Either failure
    // has its reply written already.
    if (!hub || !PortStatesCurrent(reply, query, *hub)) return true;
    json::DocumentCreator document;
    json::ValueReference list = json::ValueReference(document)["result"];
    list.GetValue().SetArray();
    const std::uint64_t count = hub->GetPortCount();
    // Ports are numbered from 1 to the count inclusive: a hub with 4 ports is asked for 1, 2, 3
    // and 4. A port without a state is skipped, so the list can be shorter than the port count and
    // a position in it is not a port number.
    for (std::uint64_t port = 1; port <= count; ++port)
        if (const auto slot = hub->GetSlotState(port)) CreatePortEntry(list.push_back(), hub, slot, static_cast<int>(port));
    ReplyJson(reply, query, document.GetDocument());
    return true;
}

bool RestApiV1::GET_hubs_hubId_ports_modes_supported(http::Response& reply, DCCQuery& query) {
    const DeviceHandle hub = GetHubForQuery(reply, query, false, false);
    if (!hub) return true;
    // The form factor is used only for the fallback list further down; a hub that answers for
    // itself is not judged by it.
    const bool legacy = hub->GetData_id()->m_formFactor == "un";
    // Only a local hub can be sent the question. Any other type, or a cast that fails, gives null
    // here and goes straight to the fallback list.
    if (auto* local = hub->GetHubType() == HubType::Local ? dynamic_cast<LocalDevice*>(hub.get()) : nullptr) {
        rapidjson::Document answer;
        // The error text is dropped on purpose of the fallback: a failed question is not an error
        // to the client, who gets the list built below instead.
        if (AskHub(*local, "/port/modes?", answer, std::make_shared<std::string>())) {
            ReplyJson(reply, query, answer);
            return true;
        }
    }
    // A hub that cannot say: the modes every hub has, and those of the older hubs.
    json::DocumentCreator document;
    json::ValueReference list = json::ValueReference(document)["result"];
    list.GetValue().SetArray();
    AddMode(list, "on", "Enable the port and allow USB data transfer");
    AddMode(list, "off", "Disable the port");
    // A hub with form factor "un" is therefore listed with four modes, and any other with two.
    if (legacy) {
        AddMode(list, "charge", "Enable the port for charging only, with no USB data transfer.");
        AddMode(list, "detect", "Enable the port for device detection only, with no USB data transfer or charging.");
    }
    ReplyJson(reply, query, document.GetDocument());
    return true;
}

bool RestApiV1::GET_hubs_hubId_ports_led(http::Response& reply, DCCQuery& query) {
    const LocalDeviceHandle hub = GetLocalHubForQuery(reply, query, false, false);
    if (!hub) return true;
    rapidjson::Document answer;
    const auto error = std::make_shared<std::string>();
    // Unlike the supported modes, LED states have no fallback, so a failed command is reported as
    // a failure.
    if (!AskHub(*hub, "/port/led? port=all", answer, error)) {
        GenerateLedCommandFailure(reply, *error, query);
        return true;
    }
    json::DocumentCreator document;
    json::ValueReference result = json::ValueReference(document)["result"];
    // The ports are lifted out of the hub's answer: {"result":{"ports":[...]}} is replied as
    // {"result":[...]}. If "ports" is missing or null, the hub's whole result is passed on, and
    // with no result at all the reply holds null. HasMember is tested first because RapidJSON must
    // not be indexed by a member that is absent.
    if (const rapidjson::Value* ports = PortsOf(answer); ports && !ports->IsNull())
        result = json::ConstValueReference(*ports);
    else if (answer.IsObject() && answer.HasMember("result"))
        result = json::ConstValueReference(answer["result"]);
    else
        result.GetValue().SetNull();
    ReplyJson(reply, query, document.GetDocument());
    return true;
}

bool RestApiV1::GET_hubs_hubId_ports_portId(http::Response& reply, DCCQuery& query) {
    const DeviceHandle hub = GetHubForQuery(reply, query, false, false);
    if (!hub) return true;
    int port = 0;
    // The port number is settled first, so a bad one is refused as such even while the hub's port
    // states are not current.
    if (!GetPortNumberForQuery(port, reply, query, hub) || !PortStatesCurrent(reply, query, *hub)) return true;
    // The states being current does not mean that this port has one, so the slot is checked on its
    // own before an entry is built from it.
    const auto slot = hub->GetSlotState(static_cast<std::uint64_t>(port));
    if (!slot) {
        // The hub has not reported this port (yet): nothing to describe.
        rest::ReplyError(reply, query, 404, "The specified port has no state");
        return true;
    }
    json::DocumentCreator document;
    CreatePortEntry(json::ValueReference(document)["result"], hub, slot, port);
    ReplyJson(reply, query, document.GetDocument());
    return true;
}

bool RestApiV1::GET_hubs_hubId_ports_portId_led(http::Response& reply, DCCQuery& query) {
    const LocalDeviceHandle hub = GetLocalHubForQuery(reply, query, false, false);
    if (!hub) return true;
    int port = 0;
    if (!GetPortNumberForQuery(port, reply, query, hub)) return true;
    rapidjson::Document answer;
    const auto error = std::make_shared<std::string>();
    // The port number comes from the resolver as an integer, so no text of the request's path gets
    // into the command line.
    if (!AskHub(*hub, "/port/led? port=" + std::to_string(port), answer, error)) {
        GenerateLedCommandFailure(reply, *error, query);
        return true;
    }
    const rapidjson::Value* ports = PortsOf(answer);
    json::DocumentCreator document;
    // A question about one port is expected to bring an array of one. That element is taken out,
    // so that the client gets the port's object under "result" and not a list around it.
    if (ports && ports->IsArray() && ports->Size() == 1) {
        json::ValueReference{document}["result"] = json::ConstValueReference((*ports)[0]);
    } else if (ports) {
        document.GetDocument().CopyFrom(*ports, document.GetDocument().GetAllocator());
    } else {
        document.GetDocument().SetNull();
    }
    ReplyJson(reply, query, document.GetDocument());
    return true;
}

}  // namespace qdrm::api
