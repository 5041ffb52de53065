// The replies about one device: its port history, its events and its identity.
#include "DataStorage_protobuf.pb.h"
#include "ResponseParts.h"

namespace qdrm::history {

void DoHttpGetDeviceStateHistoryArray(json::ValueReference root, const query::DeviceHistory& history) {
    root.GetValue().SetArray();
    for (const auto& [time, bucket] : history) {
        json::ValueReference entry = root.push_back();
        entry["Hub"] = bucket.m_hubSerialNumber;
        entry["Port"] = bucket.m_port;
        entry["TimeStamp"] = bucket.m_bucketTime;
        detail::AddClassicPortAverages(entry, bucket);
    }
}

void DoHttpGetDeviceStateHistoryPaginated(json::ValueReference root, const query::DeviceHistory& history,
                                          const std::string& deviceSerial, const PageRequest& page) {
    detail::Paginate(root, history.size(), page, [&](json::ValueReference result, std::size_t first, std::size_t last) {
        json::ValueReference entries = result["entries"];
        entries.GetValue().SetArray();
        detail::ForEachOnPage(history, first, last, [&](const auto& item) {
            const query::CollectDeviceInfoData& bucket = item.second;
            json::ValueReference entry = entries.push_back();
            entry["timestamp"] = Milliseconds(bucket.m_bucketTime);
            detail::AddPortObject(entry["port"], bucket, bucket.m_hubSerialNumber);
        });
        AddDeviceDetailsEntry(result, deviceSerial);
    });
}

void DoHttpGetDeviceEventHistoryArray(json::ValueReference root, const std::vector<query::FetchDeviceEventData>& events) {
    root.GetValue().SetArray();
    for (const query::FetchDeviceEventData& event : events) {
        json::ValueReference entry = root.push_back();
        entry["TimeStamp"] = event.m_timeStamp;
        entry["Event"] = detail::EventName(event.m_eventType);
        if (event.m_hubPort > 0) {
            entry["HubSerialNumber"] = event.m_hubSerialNumber;
            entry["HubPortID"] = event.m_hubPort;
        }
    }
}

void DoHttpGetDeviceEventHistoryPaginated(json::ValueReference root,
                                          const std::vector<query::FetchDeviceEventData>& events,
                                          const std::string& deviceSerial, const PageRequest& page) {
    detail::Paginate(root, events.size(), page, [&](json::ValueReference result, std::size_t first, std::size_t last) {
        json::ValueReference entries = result["entries"];
        entries.GetValue().SetArray();
        detail::ForEachOnPage(events, first, last, [&](const query::FetchDeviceEventData& event) {
            json::ValueReference entry = entries.push_back();
            entry["timestamp"] = Milliseconds(event.m_timeStamp);
            entry["event"] = detail::EventName(event.m_eventType);
            if (event.m_hubPort > 0) {
                entry["port"]["hub"]["id"] = event.m_hubSerialNumber;
                entry["port"]["index"] = event.m_hubPort;
            }
        });
        AddDeviceDetailsEntry(result, deviceSerial);
    });
}

void DoHttpGetDeviceInfoClassic(json::ValueReference root, const query::SearchDevicesData& info) {
    root.GetValue().SetObject();
    pbs::ConnectedDevice device;
    if (device.ParseFromString(info.m_data)) detail::AddClassicDevice(root, info, device);
}

void DoHttpGetDeviceInfoV1(json::ValueReference root, const query::SearchDevicesData& info) {
    json::ValueReference result = root["result"];
    pbs::ConnectedDevice device;
    if (device.ParseFromString(info.m_data)) detail::AddDeviceV1(result, info, device);
}

}  // namespace qdrm::history
