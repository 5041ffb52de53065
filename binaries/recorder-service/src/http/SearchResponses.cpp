// The replies of the device search and of the card events.
#include "DataStorage_protobuf.pb.h"
#include "ResponseParts.h"

namespace qdrm::history {

void DoHttpSearchArray(json::JsonWriter& out, const query::SearchDevicesMap& found) {
    out.StartObject();
    pbs::ConnectedDevice device;
    // The serials are unique, so every member name is.
    for (const auto& [serial, info] : found) {
        // A record that does not parse is left out, key and all. One message serves the whole
        // loop, because ParseFromString clears it before reading.
        if (!device.ParseFromString(info.m_data)) continue;
        out.Key(serial).StartObject();
        detail::AddClassicDevice(out, info, device);
        out.EndObject();
    }
    out.EndObject();
}

void DoHttpSearchPaginated(json::JsonWriter& out, const query::SearchDevicesMap& found, const PageRequest& page) {
    // Devices whose record does not parse are no entries at all.
    std::vector<std::pair<const query::SearchDevicesData*, pbs::ConnectedDevice>> devices;
    // All the records are parsed before paging, so that the total and the offsets count only
    // devices that can be shown.
    for (const auto& [serial, info] : found) {
        pbs::ConnectedDevice device;
        // Only the address of `info` is kept, which holds as long as `found` is unchanged; the
        // parsed message is moved to spare a copy.
        if (device.ParseFromString(info.m_data)) devices.emplace_back(&info, std::move(device));
    }
    // Paginate clips the positions: of 5 devices, offset 3 with limit 10 writes positions 3 and 4,
    // and offset 7 gives an empty array.
    detail::Paginate(out, devices.size(), page, [&](std::size_t first, std::size_t last) {
        out.StartArray();
        detail::ForEachOnPage(devices, first, last, [&](const auto& entry) {
            out.StartObject();
            detail::AddDeviceV1(out, *entry.first, entry.second);
            out.EndObject();
        });
        out.EndArray();
    });
}

void DoHttpGetRfidEventsArray(json::JsonWriter& out, const HistoryEntries<query::FetchRfidEventData>& events) {
    out.StartArray();
    // Visits the whole range; AnswerHistory has refused a total that is too large before this
    // runs.
    events.m_visit(0, events.m_total, [&](const query::FetchRfidEventData& event) {
        out.StartObject();
        out.Member("TimeStamp", event.m_timeStamp);
        out.Member("Event", detail::EventName(event.m_eventType));
        out.Member("RFID", event.m_rfid);
        out.EndObject();
    });
    out.EndArray();
}

void DoHttpGetRfidEventsPaginated(json::JsonWriter& out, const HistoryEntries<query::FetchRfidEventData>& events,
                                  const PageRequest& page) {
    detail::Paginate(out, events.m_total, page, [&](std::size_t first, std::size_t last) {
        out.StartArray();
        // Only the page's positions are read from the database. If the read fails the array is
        // still closed, and AnswerHistory drops the text.
        events.m_visit(first, last, [&](const query::FetchRfidEventData& event) {
            out.StartObject();
            out.Member("timestamp", Milliseconds(event.m_timeStamp));
            out.Member("event", detail::EventName(event.m_eventType));
            out.Member("rfid", event.m_rfid);
            out.EndObject();
        });
        out.EndArray();
    });
}

}  // namespace qdrm::history
