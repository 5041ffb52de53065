// The queries about one hub: its identity and first and last sight, its health samples,
// its port states with their devices, and its unacknowledged alarms.
#include <algorithm>
#include <exception>
#include <set>

#include "DataStorage_protobuf.pb.h"
#include "WriteStatement.h"
#include "qdrmcommon/NotificationType.h"
#include "qdrmlib/Log.h"
#include "qdrmrecorder/db/RecorderDB.h"
#include "qdrmrecorder/sqlite/Statement.h"

namespace qdrm {

namespace {

using recorderdb::kDatabaseSection;
using recorderdb::kReservedRows;
// About one health sample every 25 s of a window.
constexpr std::int64_t kSecondsPerSample = 25;

}  // namespace

bool RecorderDB::FetchHubDetails(query::FetchHubInformation& out, const std::string& serial) {
    std::lock_guard lock(m_mutex);
    QDRM_LOG_DEBUG(kDatabaseSection, "RecorderDB: Query Hub %s", serial.c_str());
    try {
        sqlite3pp::statement statement(
            m_db, "SELECT ID, SerialNumber, Data, FirstSeen, LastSeen FROM hub WHERE SerialNumber = :hubserial;");
        statement.BindText(":hubserial", serial);
        if (!statement.NextRow() || statement.ColumnInt32(0) == 0) return false;
        // A hub known only from an event, without a snapshot yet, counts as unknown.
        const std::string_view data = statement.ColumnText(2);
        if (data.empty()) {
            QDRM_LOG_ERROR("No data for hub %s", serial.c_str());
            return false;
        }
        pbs::HardwareInfo hardware;
        if (!hardware.ParseFromArray(data.data(), static_cast<int>(data.size()))) {
            QDRM_LOG_ERROR("Failed to parse hub info for hub %s", serial.c_str());
            return false;
        }
        out.m_serialNumber = statement.ColumnText(1);
        out.m_manufacturer = hardware.m_manufacturer();
        out.m_model = hardware.m_model();
        out.m_firmwareRevision = hardware.m_firmwarerevision();
        out.m_bootloaderRevision = hardware.m_bootloaderrevision();
        out.m_formFactor = hardware.m_formfactor();
        out.m_firstSeen = statement.ColumnInt64(3);
        out.m_lastSeen = statement.ColumnInt64(4);
        return true;
    } catch (const std::exception& e) {
        QDRM_LOG_ERROR("Error running query : %s", e.what());
        return false;
    }
}

bool RecorderDB::FetchHubHealthHistory(std::vector<query::FetchHubHealthHistoryData>& samples,
                                       const std::string& serial, std::int64_t start, std::int64_t end) {
    std::lock_guard lock(m_mutex);
    QDRM_LOG_DEBUG(kDatabaseSection, "RecorderDB: Query Hub Health History %s", serial.c_str());
    query::FetchHubInformation hub;
    if (!FetchHubDetails(hub, serial)) return false;
    samples.clear();
    // Capped: a window from the epoch to now would ask for tens of millions of records.
    if (start < end) {
        const std::uint64_t span = static_cast<std::uint64_t>(end) - static_cast<std::uint64_t>(start);
        samples.reserve(static_cast<std::size_t>(
            std::min<std::uint64_t>(span / kSecondsPerSample, RecorderDB::kMaxHealthReservation)));
    }
    try {
        sqlite3pp::SqlBuilder sql{"SELECT TimeStamp, health.Data as Data FROM health INNER JOIN hub ON hub.ID = HubID "
                                  "WHERE hub.SerialNumber = :hubserial"};
        if (start != 0) sql += " AND TimeStamp >= :start";
        if (end != 0) sql += " AND TimeStamp < :end";
        sql += ";";
        sqlite3pp::statement statement(m_db, sql);
        statement.BindText(":hubserial", serial);
        if (start != 0) statement.BindInt64(":start", start);
        if (end != 0) statement.BindInt64(":end", end);
        while (statement.NextRow()) samples.push_back({statement.ColumnInt64(0), std::string(statement.ColumnText(1))});
        return true;
    } catch (const std::exception& e) {
        QDRM_LOG_ERROR("Error running query : %s", e.what());
        return false;
    }
}

void RecorderDB::AddHubEventRowsToResults(std::vector<query::FetchHubEventData>& events,
                                          sqlite3pp::statement& statement) {
    while (statement.NextRow()) {
        const auto type = common::DecodeNotificationType(statement.ColumnText(1));
        if (type == common::NotificationType::None) continue;
        events.push_back({statement.ColumnInt64(0), static_cast<std::uint32_t>(type), std::string(statement.ColumnText(2))});
    }
}

bool RecorderDB::FetchHubEvents(std::vector<query::FetchHubEventData>& events, const std::string& serial) {
    std::lock_guard lock(m_mutex);
    QDRM_LOG_DEBUG(kDatabaseSection, "RecorderDB: Query Hub Events %s", serial.c_str());
    query::FetchHubInformation hub;
    if (!FetchHubDetails(hub, serial)) return false;
    events.clear();
    events.reserve(kReservedRows);
    try {
        sqlite3pp::statement statement(
            m_db,
            "SELECT hub_events.TimeStamp, event_id.Name as EventName, health.Data as HubData FROM hub_events "
            "INNER JOIN event_id ON event_id.ID = EventID INNER JOIN hub ON hub.ID = hub_events.HubID "
            "INNER JOIN health ON health.TimeStamp = hub_events.TimeStamp AND health.HubID = hub_events.HubID "
            "WHERE hub.SerialNumber = :hubserial AND hub_events.AcknowledgeTimeStamp = 0 "
            "ORDER BY hub_events.TimeStamp ;");
        statement.BindText(":hubserial", serial);
        AddHubEventRowsToResults(events, statement);
        return true;
    } catch (const std::exception& e) {
        QDRM_LOG_ERROR("Error running query : %s", e.what());
        return false;
    }
}

bool RecorderDB::AcknowledgeHubEvents(const std::string& serial) {
    std::lock_guard lock(m_mutex);
    QDRM_LOG_DEBUG(kDatabaseSection, "RecorderDB: Acknowledge Hub Events %s", serial.c_str());
    try {
        sqlite3pp::statement statement(
            m_db, "UPDATE hub_events SET AcknowledgeTimeStamp = :acknowledged WHERE AcknowledgeTimeStamp = 0 AND "
                  "HubID = (SELECT ID FROM hub WHERE hub.SerialNumber = :hubserial) ;");
        statement.BindText(":hubserial", serial);
        statement.BindInt64(":acknowledged", m_clock());
        statement.Step();
        return true;
    } catch (const std::exception& e) {
        QDRM_LOG_ERROR("Error running query : %s", e.what());
        return false;
    }
}

bool RecorderDB::FetchHubInfo(std::vector<query::FetchHubInfoData>& states, query::DeviceDataById& devices,
                              const std::string& serial, std::int64_t start, std::int64_t end) {
    std::lock_guard lock(m_mutex);
    query::FetchHubInformation hub;
    if (!FetchHubDetails(hub, serial)) return false;
    states.clear();
    states.reserve(kReservedRows);
    try {
        std::set<std::int32_t> seen;
        sqlite3pp::SqlBuilder withDevice{
            "SELECT DeviceID, device.SerialNumber AS DeviceSerialNumber, PortID, TimeStamp, portstate.Data "
            "FROM portstate INNER JOIN device ON device.ID = portstate.DeviceID "
            "INNER JOIN hub ON hub.ID = portstate.HubID WHERE hub.SerialNumber = :hubserial"};
        if (start > 0) withDevice += " AND TimeStamp >= :start";
        if (end > 0) withDevice += " AND TimeStamp < :end";
        withDevice += ";";
        sqlite3pp::statement devicePorts(m_db, withDevice);
        devicePorts.BindText(":hubserial", serial);
        if (start > 0) devicePorts.BindInt64(":start", start);
        if (end > 0) devicePorts.BindInt64(":end", end);
        while (devicePorts.NextRow()) {
            const std::int32_t id = devicePorts.ColumnInt32(0);
            states.push_back({std::string(devicePorts.ColumnText(1)), std::string(devicePorts.ColumnText(4)),
                              devicePorts.ColumnInt64(3), id, devicePorts.ColumnInt32(2)});
            seen.insert(id);
        }

        // Here the end second itself belongs to the window.
        sqlite3pp::SqlBuilder withoutDevice{
            "SELECT PortID, TimeStamp, portstate.Data FROM portstate INNER JOIN hub ON hub.ID = portstate.HubID "
            "WHERE portstate.DeviceID IS NULL AND hub.SerialNumber = :hubserial"};
        if (start != 0) withoutDevice += " AND TimeStamp >= :start";
        if (end != 0) withoutDevice += " AND TimeStamp <= :end";
        withoutDevice += ";";
        sqlite3pp::statement emptyPorts(m_db, withoutDevice);
        emptyPorts.BindText(":hubserial", serial);
        if (start != 0) emptyPorts.BindInt64(":start", start);
        if (end != 0) emptyPorts.BindInt64(":end", end);
        while (emptyPorts.NextRow())
            states.push_back({std::string(), std::string(emptyPorts.ColumnText(2)), emptyPorts.ColumnInt64(1), 0,
                              emptyPorts.ColumnInt32(0)});

        for (const std::int32_t id : seen) {
            sqlite3pp::statement device(m_db, "SELECT ID, Data FROM device WHERE ID = :deviceid ;");
            device.BindInt32(":deviceid", id);
            while (device.NextRow())
                if (device.ColumnInt32(0) == id) devices[id] = device.ColumnText(1);
        }
        return true;
    } catch (const std::exception& e) {
        QDRM_LOG_ERROR("Error running query : %s", e.what());
        return false;
    }
}

bool RecorderDB::FetchHubLastSeen(std::int64_t& firstSeen, std::int64_t& lastSeen, const std::string& serial) {
    std::lock_guard lock(m_mutex);
    query::FetchHubInformation hub;
    if (!FetchHubDetails(hub, serial)) return false;
    try {
        sqlite3pp::statement statement(m_db, "SELECT FirstSeen, LastSeen FROM hub WHERE hub.SerialNumber = :hubserial ;");
        statement.BindText(":hubserial", serial);
        const bool row = statement.NextRow();
        firstSeen = row ? statement.ColumnInt64(0) : 0;
        lastSeen = row ? statement.ColumnInt64(1) : 0;
        return true;
    } catch (const std::exception& e) {
        QDRM_LOG_ERROR("Error Querying hub last seen : %s", e.what());
        return false;
    }
}

}  // namespace qdrm
