// The queries about one device: its identity, its attach and detach events and what
// the search of devices finds of it.
#include <exception>

#include "DataStorage_protobuf.pb.h"
#include "QueryFailure.h"
#include "WriteStatement.h"
#include "qdrmcommon/NotificationType.h"
#include "qdrmlib/Log.h"
#include "qdrmrecorder/db/RecorderDB.h"
#include "qdrmrecorder/sqlite/Statement.h"

namespace qdrm {

namespace {

using recorderdb::kDatabaseSection;
using recorderdb::kReservedRows;

// The device's last event before the window (MAX) or first after it (MIN); the
// aggregate gives a row of NULLs when there is none, which the reader skips.
constexpr sqlite3pp::SqlText kEventBeforeWindow =
    "SELECT TimeStamp, event_id.Name as EventName, hub.SerialNumber as HubSerialNumber, HubPortID, MAX(events.ID) "
    "FROM events INNER JOIN event_id ON event_id.ID = EventID INNER JOIN device ON device.ID = DeviceID "
    "INNER JOIN hub ON hub.ID = HubID WHERE device.SerialNumber = :deviceserial AND TimeStamp < :start "
    "ORDER BY events.ID ;";
constexpr sqlite3pp::SqlText kEventAfterWindow =
    "SELECT TimeStamp, event_id.Name as EventName, hub.SerialNumber as HubSerialNumber, HubPortID, MIN(events.ID) "
    "FROM events INNER JOIN event_id ON event_id.ID = EventID INNER JOIN device ON device.ID = DeviceID "
    "INNER JOIN hub ON hub.ID = HubID WHERE device.SerialNumber = :deviceserial AND TimeStamp > :end "
    "ORDER BY events.ID ;";

}  // namespace

query::QueryResult RecorderDB::FetchDeviceDetails(query::FetchDeviceInformation& out, const std::string& serial) {
    std::lock_guard lock(m_mutex);
    QDRM_LOG_DEBUG(kDatabaseSection, "RecorderDB: Query Device %s", serial.c_str());
    try {
        sqlite3pp::statement statement(m_db, "SELECT ID, PhoneIdentity, PhoneSerialNumber, Data, FirstSeen, LastSeen "
                                             "FROM device WHERE SerialNumber = :deviceserial ;");
        statement.BindText(":deviceserial", serial);
        // No row, or a row without an id.
        if (!statement.NextRow() || statement.ColumnInt32(0) == 0) return query::QueryResult::NotFound();
        const std::string_view data = statement.ColumnText(3);
        if (data.empty()) {
            QDRM_LOG_ERROR("No data for device %s", serial.c_str());
            return query::QueryResult::NotFound();
        }
        pbs::ConnectedDevice device;
        if (!device.ParseFromArray(data.data(), static_cast<int>(data.size()))) {
            QDRM_LOG_ERROR("Failed to parse device info for device %s", serial.c_str());
            return query::QueryResult::NotFound();
        }
        out.m_serialNumber = serial;
        out.m_vid = static_cast<std::uint16_t>(device.m_vid());
        out.m_pid = static_cast<std::uint16_t>(device.m_pid());
        out.m_manufacturer = device.m_manufacturer();
        out.m_description = device.m_description();
        out.m_phoneIdentity = statement.ColumnText(1);
        out.m_phoneSerialNumber = statement.ColumnText(2);
        out.m_firstSeen = statement.ColumnInt64(4);
        out.m_lastSeen = statement.ColumnInt64(5);
        return {};
    } catch (const std::exception& e) {
        return recorderdb::QueryFailure(e);
    }
}

void RecorderDB::AddDeviceEventRowsToResults(std::vector<query::FetchDeviceEventData>& events,
                                             sqlite3pp::statement& statement, bool attachOnly) {
    while (statement.NextRow()) {
        const auto type = common::DecodeNotificationType(statement.ColumnText(1));
        if (type == common::NotificationType::None) continue;
        if (attachOnly && type != common::NotificationType::UsbDeviceAttached) continue;
        events.push_back({statement.ColumnInt64(0), static_cast<std::uint32_t>(type),
                          std::string(statement.ColumnText(2)), statement.ColumnInt32(3)});
    }
}

query::QueryResult RecorderDB::FetchDeviceEvents(std::vector<query::FetchDeviceEventData>& events, const std::string& serial,
                                   std::int64_t start, std::int64_t end) {
    std::lock_guard lock(m_mutex);
    query::FetchDeviceInformation device;
    if (auto found = FetchDeviceDetails(device, serial); !found) return found;
    events.clear();
    events.reserve(kReservedRows);
    try {
        if (start > 0) {
            sqlite3pp::statement before(m_db, kEventBeforeWindow);
            before.BindText(":deviceserial", serial);
            before.BindInt64(":start", start);
            AddDeviceEventRowsToResults(events, before, true);
        }
        sqlite3pp::SqlBuilder sql{
            "SELECT TimeStamp, event_id.Name as EventName, hub.SerialNumber as HubSerialNumber, HubPortID "
            "FROM events INNER JOIN event_id ON event_id.ID = EventID INNER JOIN device ON device.ID = DeviceID "
            "INNER JOIN hub ON hub.ID = HubID WHERE device.SerialNumber = :deviceserial"};
        if (start > 0) sql += " AND TimeStamp >= :start";
        if (end > 0) sql += " AND TimeStamp < :end";
        sql += " ORDER BY events.ID;";
        sqlite3pp::statement window(m_db, sql);
        window.BindText(":deviceserial", serial);
        if (start > 0) window.BindInt64(":start", start);
        if (end > 0) window.BindInt64(":end", end);
        AddDeviceEventRowsToResults(events, window, false);
        if (end >= 1) {
            sqlite3pp::statement after(m_db, kEventAfterWindow);
            after.BindText(":deviceserial", serial);
            after.BindInt64(":end", end);
            AddDeviceEventRowsToResults(events, after, true);
        }
        return {};
    } catch (const std::exception& e) {
        return recorderdb::QueryFailure(e);
    }
}

query::QueryResult RecorderDB::GetDeviceInfo(query::SearchDevicesData& info, const std::string& serial) {
    std::lock_guard lock(m_mutex);
    try {
        sqlite3pp::statement statement(m_db, "SELECT ID, SerialNumber, Data, PhoneIdentity, PhoneSerialNumber, "
                                             "FirstSeen, LastSeen FROM device WHERE SerialNumber = :serial;");
        statement.BindText(":serial", serial);
        if (!statement.NextRow() || statement.ColumnInt32(0) == 0) return query::QueryResult::NotFound();
        const std::string_view data = statement.ColumnText(2);
        pbs::ConnectedDevice device;
        if (!device.ParseFromArray(data.data(), static_cast<int>(data.size()))) return query::QueryResult::NotFound();
        info.m_firstSeen = statement.ColumnInt64(5);
        info.m_lastSeen = statement.ColumnInt64(6);
        info.m_data = data;
        info.m_phoneIdentity = statement.ColumnText(3);
        info.m_phoneSerialNumber = statement.ColumnText(4);
        return {};
    } catch (const std::exception& e) {
        return recorderdb::QueryFailure(e);
    }
}

}  // namespace qdrm
