// The start-up reconciliation: what the first discover reply shows plugged in, compared
// with the last attach or detach recorded for each device, so that what happened while
// the recorder was not running still appears in the history.
#include <boost/container/flat_map.hpp>
#include <boost/container/small_vector.hpp>
#include <exception>

#include "DataStorage_protobuf.pb.h"
#include "WriteStatement.h"
#include "qdrmlib/Log.h"
#include "qdrmlib/RegexMatch.h"
#include "qdrmlib/json/ConstValueReference.h"
#include "qdrmrecorder/db/RecorderDB.h"
#include "qdrmrecorder/sqlite/Statement.h"
#include "qdrmrecorder/sqlite/Transaction.h"

namespace qdrm {

namespace {

using recorderdb::kDatabaseSection;

struct ConnectedDeviceInfoFromJson {
    json::ConstValueReference m_json;
    std::string m_hubSerial;
    int m_port = 0;
};

struct OldConnectedDeviceInfo {
    std::string m_data;
    std::string m_hubSerial;
    int m_port = 0;
};

// Sorted by device serial, room for a rack's worth of devices in place.
template <typename Info>
using DeviceMap = boost::container::flat_map<std::string, Info, std::less<>,
                                             boost::container::small_vector<std::pair<std::string, Info>, 32>>;

// The port a "Devices" member's name begins with; false when it begins with no number
// that fits.
bool PortOfMemberName(std::string_view name, int& port) { return lib::ParseMatchedNumber(port, name); }

void GetConnectedDevicesFromJson(DeviceMap<ConnectedDeviceInfoFromJson>& current, json::ConstValueReference result) {
    for (const auto& hubEntry : result) {
        const json::ConstValueReference hub = hubEntry.value;
        if (!hub->IsObject() || !hub["Devices"]->IsObject()) continue;
        const json::ConstValueReference serial = hub["SerialNumber"];
        const std::string hubSerial = serial->IsString() ? std::string(serial->GetString(), serial->GetStringLength())
                                                         : std::string();
        for (const auto& deviceEntry : hub["Devices"]) {
            int port = 0;
            const json::ConstValueReference deviceSerial = deviceEntry.value["SerialNumber"];
            if (!deviceSerial->IsString()) continue;
            const json::ConstValueReference name = deviceEntry.key;
            if (!PortOfMemberName(std::string_view(name->GetString(), name->GetStringLength()), port)) continue;
            // A later hub listing the same serial wins.
            current.insert_or_assign(std::string(deviceSerial->GetString(), deviceSerial->GetStringLength()),
                                     ConnectedDeviceInfoFromJson{deviceEntry.value, hubSerial, port});
        }
    }
}

}  // namespace

void RecorderDB::UpdateEventTable(json::ConstValueReference discoverResult) {
    DeviceMap<ConnectedDeviceInfoFromJson> current;
    GetConnectedDevicesFromJson(current, discoverResult);

    DeviceMap<OldConnectedDeviceInfo> recorded;
    try {
        WriteLock lock(*this);
        if (!EnsureSchema()) return;
        sqlite3pp::statement latest(
            m_db,
            "SELECT TimeStamp, event_id.Name as EventName, device.SerialNumber, device.Data, "
            "hub.SerialNumber AS HubSerialNumber, HubPortID, MAX(events.ID) FROM events "
            "INNER JOIN device ON device.ID = events.DeviceID INNER JOIN event_id ON event_id.ID = events.EventID "
            "INNER JOIN hub ON hub.ID = events.HubID "
            "WHERE event_id.Name IN ('usb-device-attached', 'usb-device-detached') "
            "GROUP BY DeviceID ORDER BY TimeStamp DESC");
        while (latest.NextRow()) {
            if (latest.ColumnText(1) != "usb-device-attached") continue;
            recorded.insert_or_assign(std::string(latest.ColumnText(2)),
                                      OldConnectedDeviceInfo{std::string(latest.ColumnText(3)),
                                                             std::string(latest.ColumnText(4)), latest.ColumnInt32(5)});
        }
    } catch (const std::exception& e) {
        QDRM_LOG_ERROR("Error running query : %s", e.what());
        return;
    }

    WriteLock lock(*this);
    const std::int64_t now = m_clock();
    sqlite3pp::transaction transaction(m_db);  // a failing BEGIN reaches the caller
    bool wrote = false;
    try {
        for (const auto& [serial, info] : current) {
            const auto old = recorded.find(serial);
            if (old == recorded.end()) {
                QDRM_LOG_DEBUG(kDatabaseSection, "Startup: Attach missing from event table for %s", serial.c_str());
                InsertBlankHub(info.m_hubSerial, now);
                wrote |= OnUsbDeviceAttached(info.m_json, info.m_port, info.m_hubSerial, &transaction);
                continue;
            }
            const OldConnectedDeviceInfo& was = old->second;
            if (was.m_hubSerial == info.m_hubSerial && was.m_port == info.m_port) continue;
            pbs::ConnectedDevice device;
            if (!device.ParseFromString(was.m_data)) {
                QDRM_LOG_ERROR("Could not parse Protobuf");
                continue;
            }
            QDRM_LOG_DEBUG(kDatabaseSection, "Startup: Attach missing xfer event for %s moving from %s(%d) to %s(%d)",
                           serial.c_str(), was.m_hubSerial.c_str(), was.m_port, info.m_hubSerial.c_str(), info.m_port);
            InsertBlankHub(info.m_hubSerial, now);
            InsertBlankHub(was.m_hubSerial, now);
            wrote |= OnUsbDeviceDetached(device, was.m_port, was.m_hubSerial, &transaction);
            wrote |= OnUsbDeviceAttached(device, info.m_port, info.m_hubSerial, &transaction);
        }
        for (const auto& [serial, was] : recorded) {
            if (current.count(serial) != 0) continue;
            QDRM_LOG_DEBUG(kDatabaseSection, "Startup: Detach missing from event table for %s", serial.c_str());
            pbs::ConnectedDevice device;
            if (!device.ParseFromString(was.m_data)) continue;
            InsertBlankHub(was.m_hubSerial, now);
            wrote |= OnUsbDeviceDetached(device, was.m_port, was.m_hubSerial, &transaction);
        }
        // Nothing to add leaves the file as it was.
        if (wrote)
            transaction.Commit();
        else
            transaction.Rollback();
    } catch (const std::exception& e) {
        QDRM_LOG_ERROR("Error running query : %s", e.what());
    }
}

}  // namespace qdrm
