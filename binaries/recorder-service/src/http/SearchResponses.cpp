// The replies of the device search and of the card events.
#include "DataStorage_protobuf.pb.h"
#include "ResponseParts.h"

namespace qdrm::history {

void DoHttpSearchArray(json::ValueReference root, const query::SearchDevicesMap& found) {
    rapidjson::Value& object = root.GetValue();
    object.SetObject();
    auto& allocator = root.GetDocument().GetAllocator();
    pbs::ConnectedDevice device;
    // The serials are unique: members are appended without looking for one of the same name.
    for (const auto& [serial, info] : found) {
        if (!device.ParseFromString(info.m_data)) continue;
        object.AddMember(rapidjson::Value(serial.data(), static_cast<rapidjson::SizeType>(serial.size()), allocator),
                         rapidjson::Value(rapidjson::kObjectType), allocator);
        detail::AddClassicDevice(json::ValueReference((object.MemberEnd() - 1)->value, root.GetDocument()), info, device);
    }
}

void DoHttpSearchPaginated(json::ValueReference root, const query::SearchDevicesMap& found, const PageRequest& page) {
    // Devices whose record does not parse are no entries at all.
    std::vector<std::pair<const query::SearchDevicesData*, pbs::ConnectedDevice>> devices;
    for (const auto& [serial, info] : found) {
        pbs::ConnectedDevice device;
        if (device.ParseFromString(info.m_data)) devices.emplace_back(&info, std::move(device));
    }
    detail::Paginate(root, devices.size(), page, [&](json::ValueReference result, std::size_t first, std::size_t last) {
        result.GetValue().SetArray();
        detail::ForEachOnPage(devices, first, last,
                              [&](const auto& entry) { detail::AddDeviceV1(result.push_back(), *entry.first, entry.second); });
    });
}

void DoHttpGetRfidEventsArray(json::ValueReference root, const std::vector<query::FetchRfidEventData>& events) {
    root.GetValue().SetArray();
    for (const query::FetchRfidEventData& event : events) {
        json::ValueReference entry = root.push_back();
        entry["TimeStamp"] = event.m_timeStamp;
        entry["Event"] = detail::EventName(event.m_eventType);
        entry["RFID"] = event.m_rfid;
    }
}

void DoHttpGetRfidEventsPaginated(json::ValueReference root, const std::vector<query::FetchRfidEventData>& events,
                                  const PageRequest& page) {
    detail::Paginate(root, events.size(), page, [&](json::ValueReference result, std::size_t first, std::size_t last) {
        result.GetValue().SetArray();
        detail::ForEachOnPage(events, first, last, [&](const query::FetchRfidEventData& event) {
            json::ValueReference entry = result.push_back();
            entry["timestamp"] = Milliseconds(event.m_timeStamp);
            entry["event"] = detail::EventName(event.m_eventType);
            entry["rfid"] = event.m_rfid;
        });
    });
}

}  // namespace qdrm::history
