// The queries about one device: its identity, its attach and detach events and what
// the search of devices finds of it.
#include <exception>

#include "DataStorage_protobuf.pb.h"
#include "QueryFailure.h"
#include "ReadRows.h"
#include "WriteStatement.h"
#include "qdrmcommon/NotificationType.h"
#include "qdrmlib/Log.h"
#include "qdrmlib/Utf8Text.h"
#include "qdrmrecorder/db/RecorderDB.h"
#include "qdrmrecorder/sqlite/Statement.h"

namespace qdrm {

namespace {

using recorderdb::kDatabaseSection;

// A device's events of a window; the join leaves out an event without a hub, as the
// list always did.
sqlite3pp::SqlBuilder DeviceEventRows(std::int64_t start, std::int64_t end) {
    // The text starts at FROM so that the page and the count can share it; the columns are put in
    // front by whoever runs it.
    sqlite3pp::SqlBuilder sql{"FROM events INNER JOIN event_id ON event_id.ID = events.EventID "
                              "INNER JOIN hub ON hub.ID = events.HubID WHERE events.DeviceID = :device AND "
                              "event_id.Name IN ('usb-device-attached', 'usb-device-detached')"};
    // The window is half open: start 1000 and end 2000 take an event stamped 1000 but not one
    // stamped 2000. A bound of 0 or less leaves its side open and puts no placeholder into the
    // text.
    if (start > 0) sql += " AND events.TimeStamp >= :start";
    if (end > 0) sql += " AND events.TimeStamp < :end";
    return sql;
}

// Binds what DeviceEventRows put into the text, so both must test start and end the same way: a
// placeholder without a value, or a value without a placeholder, would come of a difference. The
// values are captured by copy, as the function returned outlives this call.
auto BindDeviceEvents(std::int64_t deviceId, std::int64_t start, std::int64_t end) {
    return [=](sqlite3pp::statement& statement) {
        statement.BindInt64(":device", deviceId);
        if (start > 0) statement.BindInt64(":start", start);
        if (end > 0) statement.BindInt64(":end", end);
    };
}

// DeviceEventOf reads these by position (0 time, 1 name, 2 hub serial, 3 port), and
// ReadDeviceEdgeEvent tests position 1: a change of the order has to be made in all three places.
constexpr sqlite3pp::SqlText kDeviceEventColumns =
    "events.TimeStamp, event_id.Name, hub.SerialNumber, events.HubPortID";

// A row of kDeviceEventColumns.
query::FetchDeviceEventData DeviceEventOf(const sqlite3pp::statement& statement) {
    // The serial is copied into a string because SQLite's column text lasts only until the
    // statement moves on.
    return {statement.ColumnInt64(0), recorderdb::EventType(statement, 1), std::string(statement.ColumnText(2)),
            statement.ColumnInt32(3)};
}

}  // namespace

// The stored message is parsed before the first field of out is set, so an answer of NotFound
// leaves out as the caller gave it. An exception from the database is turned into a query failure
// and does not reach the caller.
query::QueryResult RecorderDB::FetchDeviceDetails(query::FetchDeviceInformation& out, const std::string& serial) {
    ReadLock lock(*this);
    QDRM_LOG_DEBUG(kDatabaseSection, "RecorderDB: Query Device %s", PrintableText(serial).c_str());
    try {
        sqlite3pp::statement statement(lock.Db(), "SELECT ID, PhoneIdentity, PhoneSerialNumber, Data, FirstSeen, LastSeen "
                                             "FROM device WHERE SerialNumber = :deviceserial ;");
        statement.BindText(":deviceserial", serial);
        // No row, or a row without an id.
        if (!statement.NextRow() || statement.ColumnInt32(0) == 0) return query::QueryResult::NotFound();
        const std::string_view data = statement.ColumnText(3);
        // Tested apart from the parse: zero bytes are a valid protobuf message when no field is
        // required, and would pass for a device with vid 0 and no names.
        if (data.empty()) {
            QDRM_LOG_ERROR("No data for device %s", PrintableText(serial).c_str());
            return query::QueryResult::NotFound();
        }
        pbs::ConnectedDevice device;
        if (!device.ParseFromArray(data.data(), static_cast<int>(data.size()))) {
            QDRM_LOG_ERROR("Failed to parse device info for device %s", PrintableText(serial).c_str());
            return query::QueryResult::NotFound();
        }
        out.m_serialNumber = serial;
        // USB ids are 16 bits wide, while the stored field can hold more; the cast keeps the low
        // 16 bits, so 65537 would come out as 1.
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

// Rows are appended to events, which is not cleared first. The rows and their binding are built
// from the same start and end, as the placeholders require.
query::QueryResult RecorderDB::ReadDeviceEvents(std::vector<query::FetchDeviceEventData>& events,
                                                std::int64_t deviceId, std::int64_t start, std::int64_t end,
                                                std::uint64_t offset, std::size_t count) {
    ReadLock lock(*this);
    return recorderdb::ReadListPage(lock.Db(), kDeviceEventColumns, DeviceEventRows(start, end), "events.ID",
                                    BindDeviceEvents(deviceId, start, end), offset, count,
                                    [&](sqlite3pp::statement& statement) {
                                        events.push_back(DeviceEventOf(statement));
                                        ++m_historyRowsRead;
                                    });
}

// Uses the same rows and binding as ReadDeviceEvents, so that count and pages speak of the same
// events. Each call takes its own lock: an event written between the two can be in one answer and
// not in the other.
query::QueryResult RecorderDB::CountDeviceEvents(std::uint64_t& count, std::int64_t deviceId, std::int64_t start,
                                                 std::int64_t end, std::uint64_t most) {
    ReadLock lock(*this);
    return recorderdb::CountList(lock.Db(), DeviceEventRows(start, end), BindDeviceEvents(deviceId, start, end), count,
                                 most);
}

// Looks at the one event next to the given time and adds it only if it is an attach. With an
// attach at 100 and a detach at 200, Before 150 adds the attach, while Before 250 meets the detach
// and adds nothing.
query::QueryResult RecorderDB::ReadDeviceEdgeEvent(std::vector<query::FetchDeviceEventData>& events,
                                                   std::int64_t deviceId, Edge edge, std::int64_t time) {
    ReadLock lock(*this);
    // Whatever its kind: only an attach is added.
    sqlite3pp::SqlBuilder sql{"SELECT "};
    sql += kDeviceEventColumns;
    sql += " FROM events INNER JOIN event_id ON event_id.ID = events.EventID INNER JOIN hub ON hub.ID = events.HubID "
           "WHERE events.DeviceID = :device AND ";
    // Both comparisons are strict, so an event stamped exactly at the time belongs to neither
    // edge. Nearest is judged by ID, the order of writing, and not by the time stamp.
    if (edge == Edge::Before)
        sql += "events.TimeStamp < :time ORDER BY events.ID DESC LIMIT 1;";
    else
        sql += "events.TimeStamp > :time ORDER BY events.ID LIMIT 1;";
    return recorderdb::RunRead(
        lock.Db(), sql,
        [&](sqlite3pp::statement& statement) {
            statement.BindInt64(":device", deviceId);
            statement.BindInt64(":time", time);
        },
        [&](sqlite3pp::statement& statement) {
            if (recorderdb::EventType(statement, 1) != static_cast<std::uint32_t>(common::NotificationType::UsbDeviceAttached))
                return;
            events.push_back(DeviceEventOf(statement));
            ++m_historyRowsRead;
        });
}

query::QueryResult RecorderDB::GetDeviceInfo(query::SearchDevicesData& info, const std::string& serial) {
    ReadLock lock(*this);
    try {
        sqlite3pp::statement statement(lock.Db(), "SELECT ID, SerialNumber, Data, PhoneIdentity, PhoneSerialNumber, "
                                             "FirstSeen, LastSeen FROM device WHERE SerialNumber = :serial;");
        statement.BindText(":serial", serial);
        if (!statement.NextRow() || statement.ColumnInt32(0) == 0) return query::QueryResult::NotFound();
        const std::string_view data = statement.ColumnText(2);
        pbs::ConnectedDevice device;
        // Parsed only as a check that the record can be read: what goes out in m_data is the
        // stored bytes, not the parsed message.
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
