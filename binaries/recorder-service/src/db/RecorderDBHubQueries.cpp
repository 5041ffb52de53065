// The queries about one hub: its identity, its first and last sight and its
// unacknowledged alarms.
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

// A hub's unacknowledged alarms, each with its snapshot's health sample: one without is
// left out.
sqlite3pp::SqlBuilder HubEventRows() {
    // The text starts at FROM, so ReadHubEvents and CountHubEvents share the same joins and
    // conditions and their results agree. An alarm stays in the list while its
    // AcknowledgeTimeStamp is 0, and events with other names never enter it. The health sample
    // must have exactly the alarm's time.
    return sqlite3pp::SqlBuilder{
        "FROM hub_events INNER JOIN event_id ON event_id.ID = hub_events.EventID "
        "INNER JOIN health ON health.HubID = hub_events.HubID AND health.TimeStamp = hub_events.TimeStamp "
        "WHERE hub_events.HubID = :hub AND hub_events.AcknowledgeTimeStamp = 0 AND "
        "event_id.Name IN ('over-temperature', 'over-voltage', 'under-voltage')"};
}
// The ID is captured by copy, so the binder does not depend on the caller's variable.
auto BindHub(std::int64_t hubId) {
    return [hubId](sqlite3pp::statement& statement) { statement.BindInt64(":hub", hubId); };
}
// Alarms of the same snapshot in the order they were stored.
constexpr sqlite3pp::SqlText kHubEventOrder = "hub_events.TimeStamp, hub_events.ID";

}  // namespace

// Decides for FindHub and FetchHubLastSeen, too, whether a hub counts as known: it needs a row, a
// nonzero ID and a snapshot that can be parsed. The result is filled only after all of that holds,
// so a hub not found leaves it untouched.
query::QueryResult RecorderDB::FetchHubDetails(query::FetchHubInformation& out, const std::string& serial) {
    ReadLock lock(*this);
    QDRM_LOG_DEBUG(kDatabaseSection, "RecorderDB: Query Hub %s", PrintableText(serial).c_str());
    try {
        sqlite3pp::statement statement(
            lock.Db(), "SELECT ID, SerialNumber, Data, FirstSeen, LastSeen FROM hub WHERE SerialNumber = :hubserial;");
        statement.BindText(":hubserial", serial);
        if (!statement.NextRow() || statement.ColumnInt32(0) == 0) return query::QueryResult::NotFound();
        // A hub known only from an event, without a snapshot yet, counts as unknown.
        const std::string_view data = statement.ColumnText(2);
        if (data.empty()) {
            QDRM_LOG_ERROR("No data for hub %s", PrintableText(serial).c_str());
            return query::QueryResult::NotFound();
        }
        pbs::HardwareInfo hardware;
        // The message is parsed straight from SQLite's buffer, so the statement must not step on
        // before this is done. Data that does not parse is logged and answered as not found, not
        // as a failure.
        if (!hardware.ParseFromArray(data.data(), static_cast<int>(data.size()))) {
            QDRM_LOG_ERROR("Failed to parse hub info for hub %s", PrintableText(serial).c_str());
            return query::QueryResult::NotFound();
        }
        out.m_serialNumber = statement.ColumnText(1);
        out.m_manufacturer = hardware.m_manufacturer();
        out.m_model = hardware.m_model();
        out.m_firmwareRevision = hardware.m_firmwarerevision();
        out.m_bootloaderRevision = hardware.m_bootloaderrevision();
        out.m_formFactor = hardware.m_formfactor();
        out.m_firstSeen = statement.ColumnInt64(3);
        out.m_lastSeen = statement.ColumnInt64(4);
        return {};
    } catch (const std::exception& e) {
        return recorderdb::QueryFailure(e);
    }
}

// Goes through FetchHubDetails first, so a hub without a usable snapshot has no history either.
// Those details carry no ID, which is why a second query reads it. The caller's hubId is written
// only on success.
query::QueryResult RecorderDB::FindHub(std::int64_t& hubId, const std::string& serial) {
    ReadLock lock(*this);
    query::FetchHubInformation hub;
    if (auto found = FetchHubDetails(hub, serial); !found) return found;
    try {
        sqlite3pp::statement id(lock.Db(), "SELECT ID FROM hub WHERE SerialNumber = :hubserial;");
        id.BindText(":hubserial", serial);
        if (!id.NextRow()) return query::QueryResult::NotFound();
        hubId = id.ColumnInt64(0);
        return {};
    } catch (const std::exception& e) {
        return recorderdb::QueryFailure(e);
    }
}

// Appends one page of open alarms. Ordering by time and then by ID leaves no ties, so pages fit
// together. The offset counts open alarms only, so an acknowledge between two pages shifts what
// the next one starts with.
query::QueryResult RecorderDB::ReadHubEvents(std::vector<query::FetchHubEventData>& events, std::int64_t hubId,
                                             std::uint64_t offset, std::size_t count) {
    ReadLock lock(*this);
    QDRM_LOG_DEBUG(kDatabaseSection, "RecorderDB: Query Hub Events %lld", static_cast<long long>(hubId));
    return recorderdb::ReadListPage(lock.Db(), "hub_events.TimeStamp, event_id.Name, health.Data", HubEventRows(),
                                    kHubEventOrder, BindHub(hubId), offset, count,
                                    [&](sqlite3pp::statement& statement) {
                                        // The column numbers follow the select list above: 0 is
                                        // the time, 1 the event's name, from which the type is
                                        // made, and 2 the health data.
                                        events.push_back({statement.ColumnInt64(0), recorderdb::EventType(statement, 1),
                                                          std::string(statement.ColumnText(2))});
                                        ++m_historyRowsRead;
                                    });
}

query::QueryResult RecorderDB::CountHubEvents(std::uint64_t& count, std::int64_t hubId, std::uint64_t most) {
    ReadLock lock(*this);
    return recorderdb::CountList(lock.Db(), HubEventRows(), BindHub(hubId), count, most);
}

query::QueryResult RecorderDB::AcknowledgeHubEvents(const std::string& serial) {
    // A client waits the busy time-out in all, however many writes (other acknowledges,
    // events behind another program's lock) came first.
    WriteLock lock(*this, std::chrono::steady_clock::now() + m_busyTimeout);
    // Without the lock nothing has been written, and the alarms stay open.
    if (!lock.Held())
        return query::QueryResult::Failed("Other writes held the database for as long as an acknowledge waits");
    QDRM_LOG_DEBUG(kDatabaseSection, "RecorderDB: Acknowledge Hub Events %s", PrintableText(serial).c_str());
    if (!EnsureSchema()) {
        // The file or its schema, as the health route tells it.
        std::string reason;
        // Called only for the reason it writes; its return value is not needed, as EnsureSchema
        // has already failed.
        CanRecord(reason);
        return query::QueryResult::Failed(reason);
    }
    try {
        // Taken before the write so that the comparison below can tell whether this write added a
        // fault.
        const std::uint64_t failures = m_writeFault.Occurrences();
        // Waits for another connection's lock as every write does; answered only once
        // the alarms are stamped, or with the reason they are not.
        if (!recorderdb::WriteStatement(
                 m_db, m_writeFault,
                 "UPDATE hub_events SET AcknowledgeTimeStamp = :acknowledged WHERE AcknowledgeTimeStamp = 0 AND "
                 "HubID = (SELECT ID FROM hub WHERE hub.SerialNumber = :hubserial) ;")
                 .Text(":hubserial", serial)
                 .Int64(":acknowledged", m_clock())
                 .Run("Could not acknowledge hub events (%d) : %s")) {
            // Copied before WriteFailed, because SQLite's message tells of the latest call on the
            // connection and later work could replace it.
            const std::string reason = m_db.ErrorMessage();
            WriteFailed();
            return query::QueryResult::Failed(reason);
        }
        // The fault is cleared only if its count stood still: 5 before and 5 after clears it, 5
        // and then 6 leaves it standing.
        if (m_writeFault.Occurrences() == failures) m_writeFault.Cleared();
        return {};
    } catch (const std::exception& e) {
        // An exception bypasses the message handed to Run, so the fault is recorded here before
        // WriteFailed.
        m_writeFault.Occurred("Could not acknowledge hub events : %s", e.what());
        WriteFailed();
        return query::QueryResult::Failed(e.what());
    }
}

// A hub that FetchHubDetails does not accept is answered with that result, and both times stay as
// they were.
query::QueryResult RecorderDB::FetchHubLastSeen(std::int64_t& firstSeen, std::int64_t& lastSeen, const std::string& serial) {
    ReadLock lock(*this);
    query::FetchHubInformation hub;
    if (auto found = FetchHubDetails(hub, serial); !found) return found;
    try {
        sqlite3pp::statement statement(lock.Db(), "SELECT FirstSeen, LastSeen FROM hub WHERE hub.SerialNumber = :hubserial ;");
        statement.BindText(":hubserial", serial);
        // Should the row be gone by this second query, both times become 0 and the call still
        // succeeds.
        const bool row = statement.NextRow();
        firstSeen = row ? statement.ColumnInt64(0) : 0;
        lastSeen = row ? statement.ColumnInt64(1) : 0;
        return {};
    } catch (const std::exception& e) {
        return recorderdb::QueryFailure(e, "Error Querying hub last seen : %s");
    }
}

}  // namespace qdrm
