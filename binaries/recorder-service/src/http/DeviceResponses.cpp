// The replies about one device: its port history, its events and its identity.
#include "DataStorage_protobuf.pb.h"
#include "ResponseParts.h"

namespace qdrm::history {

// Writes the whole list as a bare array, from position 0 to the counted total. The bucket time
// goes out as stored, where the paginated form passes it through Milliseconds.
void DoHttpGetDeviceStateHistoryArray(json::JsonWriter& out, const HistoryEntries<query::CollectDeviceInfoData>& history) {
    // Room for the expected size is set aside once, so that a long history does not grow the
    // buffer again and again.
    out.Reserve(history.m_total * detail::kPortEntryBytes);
    out.StartArray();
    history.m_visit(0, history.m_total, [&](const query::CollectDeviceInfoData& bucket) {
        out.StartObject();
        out.Member("Hub", bucket.m_hubSerialNumber);
        out.Member("Port", bucket.m_port);
        out.Member("TimeStamp", bucket.m_bucketTime);
        detail::AddClassicPortAverages(out, bucket);
        out.EndObject();
    });
    out.EndArray();
}

// The callback writes one page: `first` is included and `last` is not, so positions 20 to 30 are
// ten entries, and the room reserved is for those ten and not for the whole history.
void DoHttpGetDeviceStateHistoryPaginated(json::JsonWriter& out,
                                          const HistoryEntries<query::CollectDeviceInfoData>& history,
                                          const std::string& deviceSerial, const PageRequest& page) {
    detail::Paginate(out, history.m_total, page, [&](std::size_t first, std::size_t last) {
        out.Reserve((last - first) * detail::kPortEntryBytesV1);
        out.StartObject();
        out.Key("entries").StartArray();
        history.m_visit(first, last, [&](const query::CollectDeviceInfoData& bucket) {
            out.StartObject();
            out.Member("timestamp", Milliseconds(bucket.m_bucketTime));
            out.Key("port");
            detail::AddPortObject(out, bucket, bucket.m_hubSerialNumber);
            out.EndObject();
        });
        out.EndArray();
        // The device is described once for the page, beside its entries, since they all belong to
        // the same serial.
        AddDeviceDetailsEntry(out, deviceSerial);
        out.EndObject();
    });
}

void DoHttpGetDeviceEventHistoryArray(json::JsonWriter& out, const HistoryEntries<query::FetchDeviceEventData>& events) {
    out.StartArray();
    events.m_visit(0, events.m_total, [&](const query::FetchDeviceEventData& event) {
        out.StartObject();
        out.Member("TimeStamp", event.m_timeStamp);
        out.Member("Event", detail::EventName(event.m_eventType));
        // An event with a port of 0 or below names no hub either: both members are left out, not
        // written as empty.
        if (event.m_hubPort > 0) {
            out.Member("HubSerialNumber", event.m_hubSerialNumber);
            out.Member("HubPortID", event.m_hubPort);
        }
        out.EndObject();
    });
    out.EndArray();
}

// The same events as the classic array, with the hub and port nested: an event at port 3 gets
// "port" holding "hub" with its "id", and "index" 3. Without a port above 0 the entry has only its
// timestamp and event.
void DoHttpGetDeviceEventHistoryPaginated(json::JsonWriter& out, const HistoryEntries<query::FetchDeviceEventData>& events,
                                          const std::string& deviceSerial, const PageRequest& page) {
    detail::Paginate(out, events.m_total, page, [&](std::size_t first, std::size_t last) {
        out.StartObject();
        out.Key("entries").StartArray();
        events.m_visit(first, last, [&](const query::FetchDeviceEventData& event) {
            out.StartObject();
            out.Member("timestamp", Milliseconds(event.m_timeStamp));
            out.Member("event", detail::EventName(event.m_eventType));
            if (event.m_hubPort > 0) {
                out.Key("port").StartObject();
                out.Key("hub").StartObject().Member("id", event.m_hubSerialNumber).EndObject();
                out.Member("index", event.m_hubPort);
                out.EndObject();
            }
            out.EndObject();
        });
        out.EndArray();
        AddDeviceDetailsEntry(out, deviceSerial);
        out.EndObject();
    });
}

// A stored message that does not parse still gives a valid reply, the empty object {}, since the
// braces are written outside the test.
void DoHttpGetDeviceInfoClassic(json::JsonWriter& out, const query::SearchDevicesData& info) {
    out.StartObject();
    pbs::ConnectedDevice device;
    if (device.ParseFromString(info.m_data)) detail::AddClassicDevice(out, info, device);
    out.EndObject();
}

// As in the classic form, a message that does not parse leaves the inner object empty:
// {"result":{}}. The parse decides only whether members are added, so the document is closed
// properly either way.
void DoHttpGetDeviceInfoV1(json::JsonWriter& out, const query::SearchDevicesData& info) {
    out.StartObject();
    out.Key("result").StartObject();
    pbs::ConnectedDevice device;
    if (device.ParseFromString(info.m_data)) detail::AddDeviceV1(out, info, device);
    out.EndObject();
    out.EndObject();
}

}  // namespace qdrm::history
