// Card events, and the search of every device by a client's regular expression.
#include <exception>

#include "DataStorage_protobuf.pb.h"
#include "QueryFailure.h"
#include "WriteStatement.h"
#include "qdrmcommon/NotificationType.h"
#include "qdrmlib/Log.h"
#include "qdrmlib/SearchExpression.h"
#include "qdrmrecorder/db/RecorderDB.h"
#include "qdrmrecorder/sqlite/Statement.h"

namespace qdrm {

namespace {

using recorderdb::kDatabaseSection;
using recorderdb::kReservedRows;
// Between the texts a pattern is matched against; it can span two only through it.
constexpr char kGroupSeparator = '\x1D';

}  // namespace

void RecorderDB::AddRfidEventRowsToResults(std::vector<query::FetchRfidEventData>& events,
                                           sqlite3pp::statement& statement) {
    while (statement.NextRow()) {
        const auto type = common::DecodeNotificationType(statement.ColumnText(1));
        if (type == common::NotificationType::None) continue;
        events.push_back({statement.ColumnInt64(0), static_cast<std::uint32_t>(type), std::string(statement.ColumnText(2))});
    }
}

query::QueryResult RecorderDB::FetchRfidEvents(std::vector<query::FetchRfidEventData>& events, std::int64_t start, std::int64_t end,
                                 const std::string& card) {
    std::lock_guard lock(m_mutex);
    QDRM_LOG_DEBUG(kDatabaseSection, "RecorderDB: Query RFID events %lld -> %lld", static_cast<long long>(start),
                   static_cast<long long>(end));
    events.clear();
    events.reserve(kReservedRows);
    try {
        // Both bounds always apply, so a missing end finds nothing.
        sqlite3pp::SqlBuilder sql{"SELECT TimeStamp, event_id.Name as EventName, RFID FROM rfid_events "
                                  "INNER JOIN event_id ON event_id.ID = EventID WHERE "};
        if (!card.empty()) sql += "RFID = :rfid AND ";
        sql += "TimeStamp >= :start AND TimeStamp < :end ;";
        sqlite3pp::statement statement(m_db, sql);
        statement.BindInt64(":start", start);
        statement.BindInt64(":end", end);
        if (!card.empty()) statement.BindText(":rfid", card);
        AddRfidEventRowsToResults(events, statement);
        return {};
    } catch (const std::exception& e) {
        return recorderdb::QueryFailure(e);
    }
}

query::QueryResult RecorderDB::FindDevicesMatchingRegexp(query::SearchDevicesMap& found, const std::string& expression,
                                                         std::string& patternError) {
    patternError.clear();
    lib::SearchExpression search;
    if (!search.Compile(expression, patternError)) {
        QDRM_LOG_ERROR("Error running query : %s", patternError.c_str());
        return query::QueryResult::Failed(patternError);
    }
    // The rows are copied under the lock and matched outside it: no pattern holds up
    // the recording.
    std::vector<query::SearchDevicesData> rows;
    try {
        std::lock_guard lock(m_mutex);
        sqlite3pp::statement statement(
            m_db, "SELECT SerialNumber, Data, PhoneIdentity, PhoneSerialNumber, FirstSeen, LastSeen FROM device;");
        while (statement.NextRow())
            rows.push_back({statement.ColumnInt64(4), statement.ColumnInt64(5), std::string(statement.ColumnText(1)),
                            std::string(statement.ColumnText(2)), std::string(statement.ColumnText(3))});
    } catch (const std::exception& e) {
        return recorderdb::QueryFailure(e);
    }
    try {
        std::string text;
        for (query::SearchDevicesData& row : rows) {
            pbs::ConnectedDevice device;
            if (!device.ParseFromString(row.m_data)) continue;
            text.clear();
            text.append(device.m_manufacturer()).append(1, kGroupSeparator).append(device.m_description());
            text.append(1, kGroupSeparator).append(device.m_serial()).append(1, kGroupSeparator);
            text.append(row.m_phoneIdentity).append(1, kGroupSeparator).append(row.m_phoneSerialNumber);
            // Keyed by the serial inside the stored record.
            if (search.Matches(text)) found[device.m_serial()] = std::move(row);
        }
        return {};
    } catch (const std::exception& e) {
        // Only the matching throws here: the pattern grew too costly.
        patternError = e.what();
        return recorderdb::QueryFailure(e);
    }
}

}  // namespace qdrm
