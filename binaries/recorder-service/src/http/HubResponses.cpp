// The replies about one hub: its health history, its port history and its alarms.
#include <set>

#include "DataStorage_protobuf.pb.h"
#include "ResponseParts.h"

namespace qdrm::history {

namespace {

double Average(const query::CollectHealthReading& reading, std::int32_t samples) { return reading.m_sum / samples; }

// {"volts", "flags"} of a rail in a version 1 health bucket.
void AddRailAverage(json::ValueReference rails, const query::CollectHealthReading& reading, std::int32_t samples) {
    json::ValueReference rail = rails.push_back();
    rail["volts"] = RoundTwoDecimals(Average(reading, samples));
    AddSingleVoltageFlags(rail, "flags", reading.m_flags);
}

// {"Manufacturer", ...} or {"manufacturer", ...} of a stored device record.
template <typename Add>
void AddDevices(json::ValueReference devices, const query::DeviceDataById& records, const std::set<std::int32_t>* only,
                Add&& add) {
    devices.GetValue().SetArray();
    pbs::ConnectedDevice device;
    for (const auto& [id, data] : records) {
        if (only && !only->count(id)) continue;
        if (!device.ParseFromString(data)) continue;
        add(devices.push_back(), device);
    }
}

}  // namespace

void DoHttpGetHubHealthHistoryArray(json::ValueReference root, const query::HealthHistory& history) {
    root.GetValue().SetArray();
    for (const auto& [time, bucket] : history) {
        json::ValueReference entry = root.push_back();
        entry["TimeStamp"] = bucket.m_bucketTime;
        const std::int32_t samples = bucket.m_sampleCount;
        if (bucket.m_5v.m_sum > 0) {
            entry["5V"] = Average(bucket.m_5v, samples);
            AddSingleVoltageFlags(entry, "5VFlags", bucket.m_5v.m_flags);
        }
        if (bucket.m_5v2.m_sum > 0) {
            entry["5V2"] = Average(bucket.m_5v2, samples);
            AddSingleVoltageFlags(entry, "5V2Flags", bucket.m_5v2.m_flags);
        }
        if (bucket.m_12v.m_sum > 0) {
            entry["12V"] = Average(bucket.m_12v, samples);
            AddSingleVoltageFlags(entry, "12VFlags", bucket.m_12v.m_flags);
        }
        if (bucket.m_temperature.m_sum > 0) entry["Temp"] = Average(bucket.m_temperature, samples);
    }
}

void DoHttpGetHubHealthHistoryPaginated(json::ValueReference root, const query::HealthHistory& history,
                                        const std::string& hubSerial, const PageRequest& page) {
    detail::Paginate(root, history.size(), page, [&](json::ValueReference result, std::size_t first, std::size_t last) {
        json::ValueReference entries = result["entries"];
        entries.GetValue().SetArray();
        detail::ForEachOnPage(history, first, last, [&](const auto& item) {
            const query::CollectHealthHistoryData& bucket = item.second;
            const std::int32_t samples = bucket.m_sampleCount;
            json::ValueReference entry = entries.push_back();
            entry["timestamp"] = Milliseconds(bucket.m_bucketTime);
            if (bucket.m_5v.m_sum > 0 || bucket.m_5v2.m_sum > 0) {
                json::ValueReference rails = entry["internalRails"];
                rails.GetValue().SetArray();
                if (bucket.m_5v.m_sum > 0) AddRailAverage(rails, bucket.m_5v, samples);
                if (bucket.m_5v2.m_sum > 0) AddRailAverage(rails, bucket.m_5v2, samples);
            }
            if (bucket.m_12v.m_sum > 0) {
                json::ValueReference rails = entry["inputRails"];
                rails.GetValue().SetArray();
                AddRailAverage(rails, bucket.m_12v, samples);
            }
            if (bucket.m_temperature.m_sum > 0) {
                json::ValueReference temperature = entry["temperature"];
                temperature["celsius"] = RoundTwoDecimals(Average(bucket.m_temperature, samples));
                if (bucket.m_temperature.m_flags != 0) temperature["flags"] = "OT";
            }
        });
        AddHubEntryDetails(result, hubSerial);
    });
}

void DoHttpGetHubStateHistoryArray(json::ValueReference root, const query::HubHistory& history,
                                   const query::DeviceDataById& devices) {
    json::ValueReference states = root["StateHistory"];
    states.GetValue().SetArray();
    for (const auto& [key, bucket] : history) {
        json::ValueReference entry = states.push_back();
        entry["ID"] = bucket.m_deviceId;
        entry["Port"] = bucket.m_port;
        entry["TimeStamp"] = bucket.m_bucketTime;
        detail::AddClassicPortAverages(entry, bucket);
    }
    AddDevices(root["Devices"], devices, nullptr, [](json::ValueReference entry, const pbs::ConnectedDevice& device) {
        entry["SerialNumber"] = device.m_serial();
        entry["Manufacturer"] = device.m_manufacturer();
        entry["Description"] = device.m_description();
        entry["VID"] = device.m_vid();
        entry["PID"] = device.m_pid();
    });
}

void DoHttpGetHubStateHistoryPaginated(json::ValueReference root, const query::HubHistory& history,
                                       const query::DeviceDataById& devices, const std::string& hubSerial,
                                       const PageRequest& page) {
    detail::Paginate(root, history.size(), page, [&](json::ValueReference result, std::size_t first, std::size_t last) {
        json::ValueReference entries = result["entries"];
        entries.GetValue().SetArray();
        std::set<std::int32_t> onPage;
        detail::ForEachOnPage(history, first, last, [&](const auto& item) {
            const query::CollectHubInfoData& bucket = item.second;
            json::ValueReference entry = entries.push_back();
            entry["timestamp"] = Milliseconds(bucket.m_bucketTime);
            entry["device"]["id"] = bucket.m_deviceSerialNumber;
            detail::AddPortObject(entry["port"], bucket, hubSerial);
            if (bucket.m_deviceId != 0) onPage.insert(bucket.m_deviceId);
        });
        AddDevices(result["devices"], devices, &onPage, [](json::ValueReference entry, const pbs::ConnectedDevice& device) {
            entry["id"] = device.m_serial();
            entry["manufacturer"] = device.m_manufacturer();
            entry["description"] = device.m_description();
            entry["vid"] = device.m_vid();
            entry["pid"] = device.m_pid();
        });
    });
}

void DoHttpGetHubEventHistoryArray(json::ValueReference root, const std::vector<query::FetchHubEventData>& events) {
    root.GetValue().SetArray();
    pbs::Health health;
    for (const query::FetchHubEventData& event : events) {
        json::ValueReference entry = root.push_back();
        entry["TimeStamp"] = event.m_timeStamp;
        entry["Event"] = detail::EventName(event.m_eventType);
        if (health.ParseFromString(event.m_data)) AddHubHealthDataHelper(entry["Health"], health);
    }
}

void DoHttpGetHubEventHistoryPaginated(json::ValueReference root, const std::vector<query::FetchHubEventData>& events,
                                       const std::string& hubSerial, const PageRequest& page) {
    detail::Paginate(root, events.size(), page, [&](json::ValueReference result, std::size_t first, std::size_t last) {
        json::ValueReference entries = result["entries"];
        entries.GetValue().SetArray();
        pbs::Health health;
        detail::ForEachOnPage(events, first, last, [&](const query::FetchHubEventData& event) {
            json::ValueReference entry = entries.push_back();
            entry["timestamp"] = Milliseconds(event.m_timeStamp);
            entry["event"] = detail::EventName(event.m_eventType);
            if (health.ParseFromString(event.m_data)) AddHubHealthDataHelperPaginated(entry["health"], health);
        });
        AddHubEntryDetails(result, hubSerial);
    });
}

}  // namespace qdrm::history
