// The replies about one hub: its health history, its port history and its alarms.
#include <set>

#include "DataStorage_protobuf.pb.h"
#include "ResponseParts.h"

namespace qdrm::history {

namespace {

// The mean over the bucket: a sum of 50 over 10 samples gives 5. The callers in these replies ask
// for it after checking that the sum is above 0, so a reading without values is not averaged.
double Average(const query::CollectHealthReading& reading, std::int32_t samples) { return reading.m_sum / samples; }

// {"volts", "flags"} of a rail in a version 1 health bucket.
void AddRailAverage(json::JsonWriter& out, const query::CollectHealthReading& reading, std::int32_t samples) {
    out.StartObject();
    // Rounded after the division, so the samples themselves lose no precision.
    out.Member("volts", RoundTwoDecimals(Average(reading, samples)));
    AddSingleVoltageFlags(out, "flags", reading.m_flags);
    out.EndObject();
}

// The array of the devices' stored records ({"Manufacturer", ...} or {"manufacturer", ...}).
template <typename Add>
void AddDevices(json::JsonWriter& out, const query::DeviceDataById& records, Add&& add) {
    // Writes one object per record, with add choosing the member names, so both forms of the reply
    // share the loop and the parsing.
    out.StartArray();
    // One message serves all records; ParseFromString clears it first, so no field carries over
    // from the record before.
    pbs::ConnectedDevice device;
    for (const auto& [id, data] : records) {
        // A record that does not parse is passed over before its object is opened, which keeps
        // empty objects out of the array.
        if (!device.ParseFromString(data)) continue;
        out.StartObject();
        add(device);
        out.EndObject();
    }
    out.EndArray();
}

}  // namespace

// The classic reply: a bare array of the whole history, with times as stored and averages
// unrounded. The version 1 reply gives milliseconds and two decimals instead.
void DoHttpGetHubHealthHistoryArray(json::JsonWriter& out, const HistoryEntries<query::CollectHealthHistoryData>& history) {
    // Room for the whole array is asked for up front from a size per entry, so that a long history
    // does not grow the buffer step by step.
    out.Reserve(history.m_total * detail::kHealthEntryBytes);
    out.StartArray();
    history.m_visit(0, history.m_total, [&](const query::CollectHealthHistoryData& bucket) {
        out.StartObject();
        out.Member("TimeStamp", bucket.m_bucketTime);
        // One sample count serves all the readings of the bucket.
        const std::int32_t samples = bucket.m_sampleCount;
        // A rail whose sum is 0 is left out together with its flags, instead of being reported as
        // 0 volts. The same test guards the other two rails.
        if (bucket.m_5v.m_sum > 0) {
            out.Member("5V", Average(bucket.m_5v, samples));
            AddSingleVoltageFlags(out, "5VFlags", bucket.m_5v.m_flags);
        }
        if (bucket.m_5v2.m_sum > 0) {
            out.Member("5V2", Average(bucket.m_5v2, samples));
            AddSingleVoltageFlags(out, "5V2Flags", bucket.m_5v2.m_flags);
        }
        if (bucket.m_12v.m_sum > 0) {
            out.Member("12V", Average(bucket.m_12v, samples));
            AddSingleVoltageFlags(out, "12VFlags", bucket.m_12v.m_flags);
        }
        // The classic entry gives no temperature flags; the version 1 entry does.
        if (bucket.m_temperature.m_sum > 0) out.Member("Temp", Average(bucket.m_temperature, samples));
        out.EndObject();
    });
    out.EndArray();
}

// The lambda writes the object for one page. It gets the range of entries to show, with last being
// one past the end: first 40 and last 60 make 20 entries.
void DoHttpGetHubHealthHistoryPaginated(json::JsonWriter& out,
                                        const HistoryEntries<query::CollectHealthHistoryData>& history,
                                        const std::string& hubSerial, const PageRequest& page) {
    detail::Paginate(out, history.m_total, page, [&](std::size_t first, std::size_t last) {
        // Sized for the page alone, not for history.m_total, so a small page of a long history
        // stays cheap.
        out.Reserve((last - first) * detail::kHealthEntryBytesV1);
        out.StartObject();
        out.Key("entries").StartArray();
        history.m_visit(first, last, [&](const query::CollectHealthHistoryData& bucket) {
            const std::int32_t samples = bucket.m_sampleCount;
            out.StartObject();
            out.Member("timestamp", Milliseconds(bucket.m_bucketTime));
            // The outer test avoids an empty array when neither rail has values; the inner ones
            // let a single rail stand alone in it.
            if (bucket.m_5v.m_sum > 0 || bucket.m_5v2.m_sum > 0) {
                out.Key("internalRails").StartArray();
                if (bucket.m_5v.m_sum > 0) AddRailAverage(out, bucket.m_5v, samples);
                if (bucket.m_5v2.m_sum > 0) AddRailAverage(out, bucket.m_5v2, samples);
                out.EndArray();
            }
            if (bucket.m_12v.m_sum > 0) {
                out.Key("inputRails").StartArray();
                AddRailAverage(out, bucket.m_12v, samples);
                out.EndArray();
            }
            if (bucket.m_temperature.m_sum > 0) {
                out.Key("temperature").StartObject();
                out.Member("celsius", RoundTwoDecimals(Average(bucket.m_temperature, samples)));
                // Any nonzero flag in the bucket is shown as "OT".
                if (bucket.m_temperature.m_flags != 0) out.Member("flags", "OT");
                out.EndObject();
            }
            out.EndObject();
        });
        out.EndArray();
        // The hub is the same for all entries, so it is described once, after them, in the same
        // object.
        AddHubEntryDetails(out, hubSerial);
        out.EndObject();
    });
}

// Works in two steps: the visit writes the buckets and collects the ids of their devices, then one
// lookup fetches the records for "Devices". The lookup has to follow the visit, since the ids are
// not known before.
void DoHttpGetHubStateHistoryArray(json::JsonWriter& out, const HistoryEntries<query::CollectHubInfoData>& history,
                                   const DeviceLookup& devices) {
    out.Reserve(history.m_total * detail::kPortEntryBytes);
    out.StartObject();
    out.Key("StateHistory").StartArray();
    // A set, so a device seen in many buckets is looked up and listed once: ids 7, 7 and 3 leave 3
    // and 7.
    std::set<std::int32_t> written;
    history.m_visit(0, history.m_total, [&](const query::CollectHubInfoData& bucket) {
        out.StartObject();
        out.Member("ID", bucket.m_deviceId);
        out.Member("Port", bucket.m_port);
        out.Member("TimeStamp", bucket.m_bucketTime);
        detail::AddClassicPortAverages(out, bucket);
        out.EndObject();
        // Every device sampled in the window, as the classic reply always listed them.
        if (bucket.m_deviceId != 0) written.insert(bucket.m_deviceId);
        // A bucket can name further devices besides its m_deviceId; these are added so that they
        // are listed as well.
        written.insert(bucket.m_sampleDevices.begin(), bucket.m_sampleDevices.end());
    });
    out.EndArray();
    out.Key("Devices");
    // The lookup runs once, before the first device is written. The lambda gives the capitalised
    // member names of the classic reply.
    AddDevices(out, devices(written), [&](const pbs::ConnectedDevice& device) {
        out.Member("SerialNumber", device.m_serial());
        out.Member("Manufacturer", device.m_manufacturer());
        out.Member("Description", device.m_description());
        out.Member("VID", device.m_vid());
        out.Member("PID", device.m_pid());
    });
    out.EndObject();
}

// The version 1 form of the port history. It names the devices of the current page, taken from
// m_deviceId alone, while the classic form also lists those in m_sampleDevices.
void DoHttpGetHubStateHistoryPaginated(json::JsonWriter& out, const HistoryEntries<query::CollectHubInfoData>& history,
                                       const DeviceLookup& devices, const std::string& hubSerial,
                                       const PageRequest& page) {
    detail::Paginate(out, history.m_total, page, [&](std::size_t first, std::size_t last) {
        out.Reserve((last - first) * detail::kPortEntryBytesV1);
        out.StartObject();
        out.Key("entries").StartArray();
        // Made afresh for the page, so "devices" matches the entries written above it and not the
        // whole history.
        std::set<std::int32_t> onPage;
        history.m_visit(first, last, [&](const query::CollectHubInfoData& bucket) {
            out.StartObject();
            out.Member("timestamp", Milliseconds(bucket.m_bucketTime));
            // Written for a bucket with device id 0 too, so "device" is present in each entry.
            out.Key("device").StartObject().Member("id", bucket.m_deviceSerialNumber).EndObject();
            out.Key("port");
            detail::AddPortObject(out, bucket, hubSerial);
            out.EndObject();
            if (bucket.m_deviceId != 0) onPage.insert(bucket.m_deviceId);
        });
        out.EndArray();
        // Follows the entries because onPage is filled while they are written.
        out.Key("devices");
        AddDevices(out, devices(onPage), [&](const pbs::ConnectedDevice& device) {
            out.Member("id", device.m_serial());
            out.Member("manufacturer", device.m_manufacturer());
            out.Member("description", device.m_description());
            out.Member("vid", device.m_vid());
            out.Member("pid", device.m_pid());
        });
        out.EndObject();
    });
}

// The classic alarm list. An event whose data does not parse as a health message still appears,
// with its time and name but without "Health".
void DoHttpGetHubEventHistoryArray(json::JsonWriter& out, const HistoryEntries<query::FetchHubEventData>& events) {
    out.StartArray();
    // Reused for each event; parsing clears it, so readings of one alarm do not show up in the
    // next.
    pbs::Health health;
    events.m_visit(0, events.m_total, [&](const query::FetchHubEventData& event) {
        out.StartObject();
        out.Member("TimeStamp", event.m_timeStamp);
        out.Member("Event", detail::EventName(event.m_eventType));
        if (health.ParseFromString(event.m_data)) {
            out.Key("Health");
            AddHubHealthDataHelper(out, health);
        }
        out.EndObject();
    });
    out.EndArray();
}

// The version 1 alarm list: times in milliseconds, health in the grouped form with rounded values,
// and the hub described once after the entries.
void DoHttpGetHubEventHistoryPaginated(json::JsonWriter& out, const HistoryEntries<query::FetchHubEventData>& events,
                                       const std::string& hubSerial, const PageRequest& page) {
    detail::Paginate(out, events.m_total, page, [&](std::size_t first, std::size_t last) {
        out.StartObject();
        out.Key("entries").StartArray();
        pbs::Health health;
        events.m_visit(first, last, [&](const query::FetchHubEventData& event) {
            out.StartObject();
            out.Member("timestamp", Milliseconds(event.m_timeStamp));
            out.Member("event", detail::EventName(event.m_eventType));
            // Parsed before the key is written, since a key without a value would break the JSON.
            if (health.ParseFromString(event.m_data)) {
                out.Key("health");
                AddHubHealthDataHelperPaginated(out, health);
            }
            out.EndObject();
        });
        out.EndArray();
        AddHubEntryDetails(out, hubSerial);
        out.EndObject();
    });
}

}  // namespace qdrm::history
