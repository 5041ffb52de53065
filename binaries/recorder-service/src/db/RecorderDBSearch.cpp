// Card events, and the search of every device by a client's regular expression.
#include <exception>

#include "DataStorage_protobuf.pb.h"
#include "QueryFailure.h"
#include "ReadRows.h"
#include "WriteStatement.h"
#include "qdrmcommon/NotificationType.h"
#include "qdrmlib/Log.h"
#include "qdrmlib/LogQuote.h"
#include "qdrmlib/SearchExpression.h"
#include "qdrmlib/Utf8Text.h"
#include "qdrmrecorder/db/RecorderDB.h"
#include "qdrmrecorder/sqlite/Statement.h"

namespace qdrm {

namespace {

using recorderdb::kDatabaseSection;
// Between the texts a pattern is matched against; it can span two only through it.
constexpr char kGroupSeparator = '\x1D';

// Both bounds always apply, so a missing end finds nothing.
sqlite3pp::SqlBuilder RfidEventRows(const std::string& card) {
    // The page query and the count both build on this text, so they cover the same rows. The :rfid
    // placeholder appears only for a non-empty card, and BindRfidEvents has to make the same test,
    // so that placeholder and bound value come and go together.
    sqlite3pp::SqlBuilder sql{"FROM rfid_events INNER JOIN event_id ON event_id.ID = rfid_events.EventID WHERE "};
    if (!card.empty()) sql += "rfid_events.RFID = :rfid AND ";
    // The range is half open: start 100 and end 200 take an event at 100 or 199 but not one at
    // 200, so adjoining windows never share an event.
    sql += "rfid_events.TimeStamp >= :start AND rfid_events.TimeStamp < :end AND "
           "event_id.Name IN ('rfid-received', 'rfid-removed')";
    return sql;
}

// The returned lambda holds `card` by reference and must not outlive it. Both callers use it
// within the call that received the card.
auto BindRfidEvents(std::int64_t start, std::int64_t end, const std::string& card) {
    return [start, end, &card](sqlite3pp::statement& statement) {
        statement.BindInt64(":start", start);
        statement.BindInt64(":end", end);
        if (!card.empty()) statement.BindText(":rfid", card);
    };
}

}  // namespace

query::QueryResult RecorderDB::ReadRfidEvents(std::vector<query::FetchRfidEventData>& events, std::int64_t start,
                                              std::int64_t end, const std::string& card, std::uint64_t offset,
                                              std::size_t count) {
    ReadLock lock(*this);
    QDRM_LOG_DEBUG(kDatabaseSection, "RecorderDB: Query RFID events %lld -> %lld", static_cast<long long>(start),
                   static_cast<long long>(end));
    // The ID breaks ties between events of one second. Without it their order could differ between
    // two queries, and paging by offset could repeat or skip one.
    return recorderdb::ReadListPage(lock.Db(), "rfid_events.TimeStamp, event_id.Name, rfid_events.RFID",
                                    RfidEventRows(card), "rfid_events.TimeStamp, rfid_events.ID",
                                    BindRfidEvents(start, end, card), offset, count,
                                    [&](sqlite3pp::statement& statement) {
                                        events.push_back({statement.ColumnInt64(0), recorderdb::EventType(statement, 1),
                                                          std::string(statement.ColumnText(2))});
                                        ++m_historyRowsRead;
                                    });
}

query::QueryResult RecorderDB::CountRfidEvents(std::uint64_t& count, std::int64_t start, std::int64_t end,
                                               const std::string& card, std::uint64_t most) {
    ReadLock lock(*this);
    return recorderdb::CountList(lock.Db(), RfidEventRows(card), BindRfidEvents(start, end, card), count, most);
}

// Works in three stages: compile the pattern, copy the device rows, match the copies. A pattern
// fault fills `patternError`, while a database fault returns through QueryFailure without setting
// it here.
query::QueryResult RecorderDB::FindDevicesMatchingRegexp(query::SearchDevicesMap& found, const std::string& expression,
                                                         std::string& patternError) {
    patternError.clear();
    lib::SearchExpression search;
    if (!search.Compile(expression, patternError)) {
        // A client's error, as often as the client likes: one episode in the log.
        m_patternFault.Occurred("%s", PrintableText(lib::LogQuote(patternError)).c_str());
        return query::QueryResult::Failed(patternError);
    }
    // The rows are copied under the lock and matched outside it: no pattern holds up
    // the recording.
    std::vector<query::SearchDevicesData> rows;
    // The block ends the lock's life before the matching starts. The statement is declared after
    // the lock and so is destroyed first, still under it.
    try {
        ReadLock lock(*this);
        sqlite3pp::statement statement(
            lock.Db(), "SELECT SerialNumber, Data, PhoneIdentity, PhoneSerialNumber, FirstSeen, LastSeen FROM device;");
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
            // A record that does not parse is passed over, and the search goes on with the next
            // device.
            if (!device.ParseFromString(row.m_data)) continue;
            text.clear();
            // Five fields and four separators, even when fields are empty. Manufacturer Foo,
            // description Hub, serial 12 and no phone give Foo|Hub|12||, with | standing for the
            // separator.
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
        // `found` is filled as rows match, so after a failure here it can already hold some
        // devices. The returned result tells whether the search was complete.
        m_patternFault.Occurred("%s", PrintableText(lib::LogQuote(patternError)).c_str());
        return query::QueryResult::Failed(patternError);
    }
}

}  // namespace qdrm
