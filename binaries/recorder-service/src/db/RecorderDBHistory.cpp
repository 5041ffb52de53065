// The histories a chunk at a time: a hub's ports with their states, a device's states
// and a hub's health, each series in time order from a time on. Every call holds the
// lock for itself alone and leaves no statement open behind it.
#include <exception>
#include <optional>

#include "DayCounts.h"
#include "QueryFailure.h"
#include "ReadRows.h"
#include "WriteStatement.h"
#include "qdrmlib/Log.h"
#include "qdrmrecorder/db/RecorderDB.h"
#include "qdrmrecorder/sqlite/Statement.h"

namespace qdrm {

namespace {

using query::QueryResult;
using recorderdb::CountInto;
using recorderdb::kDatabaseSection;
using recorderdb::RunRead;

// The rows of a port that a read asks for: all, those with a device, those without.
constexpr sqlite3pp::SqlText RowsClause(RecorderDB::PortRows which) {
    // The clause opens with a space and AND because PortStatement puts it right behind the time
    // range. It binds nothing, so BindSeries serves all three kinds alike.
    switch (which) {
    case RecorderDB::PortRows::WithDevice: return " AND portstate.DeviceID IS NOT NULL";
    case RecorderDB::PortRows::WithoutDevice: return " AND portstate.DeviceID IS NULL";
    case RecorderDB::PortRows::Any: break;
    }
    return "";
}

// The owner of a series (":hub" or ":device", and ":port"), its times and how many rows.
auto BindSeries(const char* owner, std::int64_t id, std::int64_t from, std::int64_t last, std::size_t count,
            std::optional<std::int32_t> port = std::nullopt) {
    // Everything is captured by copy, so the binder may outlive the call that made it. The owner
    // is copied as a bare pointer, which holds because the callers pass string literals.
    return [=](sqlite3pp::statement& statement) {
        statement.BindInt64(owner, id);
        // The device and health statements have no :port, so their callers leave the port out.
        if (port) statement.BindInt32(":port", *port);
        statement.BindInt64(":from", from);
        statement.BindInt64(":last", last);
        // A count of zero stands for a statement without :count, as the counting and edge reads
        // have. The reads that end in LIMIT :count therefore need a count above zero.
        if (count != 0) statement.BindInt64(":count", static_cast<std::int64_t>(count));
    };
}

// The reader keeps a reference, so the vector has to live until the read is done. It appends and
// never clears, which lets CountHubStates gather its two edges in one vector.
auto TimesInto(std::vector<query::StoredTime>& times) {
    return [&times](sqlite3pp::statement& statement) { times.push_back({statement.ColumnInt64(0)}); };
}

// The portstate statements of one port, for all its rows or one kind of them.
sqlite3pp::SqlBuilder PortStatement(sqlite3pp::SqlText head, RecorderDB::PortRows which, sqlite3pp::SqlText tail) {
    // The head runs up to the table and its joins, and the tail brings the order, the limit and
    // the closing semicolon. The four parameters named here are the ones BindSeries binds when it
    // is given ":hub" and a port.
    sqlite3pp::SqlBuilder sql{head};
    sql += " WHERE portstate.HubID = :hub AND portstate.PortID = :port AND portstate.TimeStamp >= :from AND "
           "portstate.TimeStamp <= :last";
    // This has to come before the tail, since SQL takes no further condition after ORDER BY.
    sql += RowsClause(which);
    sql += tail;
    return sql;
}

}  // namespace

// Gives the hub's ID and its ports in rising order. With states on ports 1, 2 and 4, the first
// query gives 1, the next ones 2 and 4, and the one after 4 gives NULL, which ends the walk. An
// unknown hub leaves the ports as they were, while an error midway leaves those found so far.
QueryResult RecorderDB::FindHubHistory(std::int64_t& hubId, std::vector<std::int32_t>& ports,
                                       const std::string& serial) {
    // FindHub takes a ReadLock of its own while this one is held, so the lock must let its holder
    // take it again.
    ReadLock lock(*this);
    if (auto found = FindHub(hubId, serial); !found) return found;
    try {
        // One index seek per port, however many rows each holds.
        ports.clear();
        sqlite3pp::statement first(lock.Db(), "SELECT MIN(PortID) FROM portstate WHERE HubID = :hub;");
        first.BindInt64(":hub", hubId);
        // MIN without matching rows still yields one row, holding NULL, so the null test is what
        // tells a hub without states. That is a success with no ports, not an unknown hub.
        if (!first.NextRow() || first.ColumnIsNull(0)) return {};
        ports.push_back(first.ColumnInt32(0));
        for (;;) {
            sqlite3pp::statement next(lock.Db(), "SELECT MIN(PortID) FROM portstate WHERE HubID = :hub AND PortID > :after;",
                                      sqlite3pp::statement::Reuse::Kept);
            next.BindInt64(":hub", hubId);
            // The comparison is strict, so each round moves past the last port found and the loop
            // comes to an end.
            next.BindInt64(":after", ports.back());
            if (!next.NextRow() || next.ColumnIsNull(0)) return {};
            ports.push_back(next.ColumnInt32(0));
        }
    } catch (const std::exception& e) {
        return recorderdb::QueryFailure(e);
    }
}

// A device that FetchDeviceDetails does not accept is answered with that result, before its ID is
// looked up. The caller's deviceId is written only on success.
QueryResult RecorderDB::FindDeviceHistory(std::int64_t& deviceId, const std::string& serial) {
    ReadLock lock(*this);
    query::FetchDeviceInformation device;
    if (auto found = FetchDeviceDetails(device, serial); !found) return found;
    try {
        sqlite3pp::statement id(lock.Db(), "SELECT ID FROM device WHERE SerialNumber = :deviceserial;");
        id.BindText(":deviceserial", serial);
        if (!id.NextRow()) return QueryResult::NotFound();
        deviceId = id.ColumnInt64(0);
        return {};
    } catch (const std::exception& e) {
        return recorderdb::QueryFailure(e);
    }
}

// Appends up to count states of one port, both ends of the time range included. The LEFT JOIN
// keeps states without a device. An inner join would drop them, and PortRows::WithoutDevice would
// then find nothing.
QueryResult RecorderDB::ReadHubStates(std::vector<query::FetchHubInfoData>& rows, std::int64_t hubId,
                                      std::int32_t port, PortRows which, std::int64_t from, std::int64_t last,
                                      std::size_t count) {
    ReadLock lock(*this);
    return RunRead(lock.Db(),
                   PortStatement("SELECT portstate.TimeStamp, portstate.DeviceID, device.SerialNumber, portstate.Data "
                                 "FROM portstate LEFT JOIN device ON device.ID = portstate.DeviceID",
                                 which, " ORDER BY portstate.TimeStamp LIMIT :count;"),
                   BindSeries(":hub", hubId, from, last, count, port), [&](sqlite3pp::statement& statement) {
                       // The texts are copied into strings because SQLite's column text is only
                       // good until the statement steps on. The port comes from the argument, as
                       // the query does not select it.
                       rows.push_back({std::string(statement.ColumnText(2)), std::string(statement.ColumnText(3)),
                                       statement.ColumnInt64(0), statement.ColumnInt32(1), port});
                       // Counts rows read with their data; the reads of times alone leave it as it
                       // is.
                       ++m_historyRowsRead;
                   });
}

// Uses the same conditions, order and limit as ReadHubStates, so the same arguments give the times
// of the rows that read would return, without the join or the data.
QueryResult RecorderDB::ReadHubStateTimes(std::vector<query::StoredTime>& times, std::int64_t hubId, std::int32_t port,
                                          PortRows which, std::int64_t from, std::int64_t last, std::size_t count) {
    ReadLock lock(*this);
    // The primary key's index alone, unless a kind of row is asked for.
    return RunRead(lock.Db(),
                   PortStatement("SELECT portstate.TimeStamp FROM portstate", which,
                                 " ORDER BY portstate.TimeStamp LIMIT :count;"),
                   BindSeries(":hub", hubId, from, last, count, port), TimesInto(times));
}

// Counts the states of a port from one time to another, both included, by splitting the range into
// days. With the first row on day 3 and the last on day 6, days 3 and 6 are counted by query, and
// days 4 and 5 come from m_dayCounts or are counted once and kept there. After an error the count
// may hold only part of the sum.
QueryResult RecorderDB::CountHubStates(std::uint64_t& count, std::int64_t hubId, std::int32_t port, PortRows which,
                                       std::int64_t from, std::int64_t last) {
    ReadLock lock(*this);
    count = 0;
    // The end is included in the span. The same variable takes the result of one span after
    // another and is added to the total each time, so CountInto has to overwrite it.
    const auto countSpan = [&](std::int64_t first, std::int64_t end, std::uint64_t& some) {
        return RunRead(lock.Db(), PortStatement("SELECT COUNT(*) FROM portstate", which, ";"),
                       BindSeries(":hub", hubId, first, end, 0, port), CountInto(some));
    };
    // The rows' own first and last times: the days between them are whole.
    std::vector<query::StoredTime> edge;
    // Working from the stored rows instead of the asked range keeps the day loop short: a range
    // far wider than the data costs no rounds for days before the first row or after the last.
    QueryResult result = RunRead(lock.Db(),
                                 PortStatement("SELECT portstate.TimeStamp FROM portstate", which,
                                               " ORDER BY portstate.TimeStamp LIMIT 1;"),
                                 BindSeries(":hub", hubId, from, last, 0, port), TimesInto(edge));
    // No row in the range is a success with a count of zero.
    if (!result || edge.empty()) return result;
    result = RunRead(lock.Db(),
                     PortStatement("SELECT portstate.TimeStamp FROM portstate", which,
                                   " ORDER BY portstate.TimeStamp DESC LIMIT 1;"),
                     BindSeries(":hub", hubId, from, last, 0, port), TimesInto(edge));
    // A single row answers both edge reads and so stands in the vector twice. Fewer than two
    // entries means that the second read failed or found nothing.
    if (!result || edge.size() < 2) return result;
    using recorderdb::DayCounts;
    const std::int64_t firstDay = DayCounts::DayOf(edge[0].m_timeStamp), lastDay = DayCounts::DayOf(edge[1].m_timeStamp);
    // Rows of one day are counted directly and not kept, because the asked range may cut that day
    // short.
    if (firstDay == lastDay) return countSpan(edge[0].m_timeStamp, edge[1].m_timeStamp, count);
    std::uint64_t some = 0;
    // The first day runs from its first row to the last time before the next day begins, hence the
    // minus one. Without it, a row exactly at the start of the next day would be counted twice.
    if (!(result = countSpan(edge[0].m_timeStamp, (firstDay + 1) * DayCounts::kDay - 1, some))) return result;
    count += some;
    if (!(result = countSpan(lastDay * DayCounts::kDay, edge[1].m_timeStamp, some))) return result;
    count += some;
    // The kind of rows belongs to the key, since the same port and day have different counts with
    // and without a device.
    const DayCounts::Key key{hubId, port, static_cast<int>(which)};
    // Both edge days are left out, so two neighbouring days give no round at all.
    for (std::int64_t day = firstDay + 1; day < lastDay; ++day) {
        std::uint64_t generation = 0;
        {
            // The mutex is held for the look-up and again for the keeping, but not during the
            // query between them. The generation is read in the same hold as the failed look-up,
            // so a change from then on shows.
            std::lock_guard counts(m_dayCountsMutex);
            if (const auto kept = m_dayCounts->Find(day, key)) {
                count += *kept;
                continue;
            }
            generation = m_dayCounts->Generation();
        }
        // The span is the whole day, untouched by the asked range, so the count is good for any
        // later range that covers the day.
        if (!(result = countSpan(day * DayCounts::kDay, (day + 1) * DayCounts::kDay - 1, some))) return result;
        {
            // A write that forgot a day meanwhile may have changed this one's count.
            std::lock_guard counts(m_dayCountsMutex);
            if (m_dayCounts->Generation() == generation) m_dayCounts->Keep(day, key, some);
        }
        // The count goes into this answer even when a changed generation kept it from being
        // stored.
        count += some;
    }
    return {};
}

// The inner join gives each state its hub's serial number, so a state is listed only if its hub
// has a row.
QueryResult RecorderDB::ReadDeviceStates(std::vector<query::FetchDeviceInfoData>& rows, std::int64_t deviceId,
                                         std::int64_t from, std::int64_t last, std::size_t count) {
    ReadLock lock(*this);
    return RunRead(
        lock.Db(),
        sqlite3pp::SqlText("SELECT portstate.TimeStamp, hub.SerialNumber, portstate.PortID, portstate.Data FROM portstate "
                           "INNER JOIN hub ON hub.ID = portstate.HubID WHERE portstate.DeviceID = :device AND "
                           "portstate.TimeStamp >= :from AND portstate.TimeStamp <= :last "
                           "ORDER BY portstate.TimeStamp LIMIT :count;"),
        BindSeries(":device", deviceId, from, last, count), [&](sqlite3pp::statement& statement) {
            // The fields are filled in the order of the struct, not of the columns: serial number,
            // port, time, data.
            rows.push_back({std::string(statement.ColumnText(1)), statement.ColumnInt32(2), statement.ColumnInt64(0),
                            std::string(statement.ColumnText(3))});
            ++m_historyRowsRead;
        });
}

QueryResult RecorderDB::ReadDeviceStateTimes(std::vector<query::StoredTime>& times, std::int64_t deviceId,
                                             std::int64_t from, std::int64_t last, std::size_t count) {
    ReadLock lock(*this);
    // The index of a device's times alone.
    return RunRead(lock.Db(),
                   sqlite3pp::SqlText("SELECT TimeStamp FROM portstate WHERE DeviceID = :device AND TimeStamp >= :from "
                                      "AND TimeStamp <= :last ORDER BY TimeStamp LIMIT :count;"),
                   BindSeries(":device", deviceId, from, last, count), TimesInto(times));
}

// One query over the whole range, without the kept day counts, whose key is made of hub, port and
// kind of rows.
QueryResult RecorderDB::CountDeviceStates(std::uint64_t& count, std::int64_t deviceId, std::int64_t from,
                                          std::int64_t last) {
    ReadLock lock(*this);
    return RunRead(lock.Db(),
                   sqlite3pp::SqlText("SELECT COUNT(*) FROM portstate WHERE DeviceID = :device AND TimeStamp >= :from "
                                      "AND TimeStamp <= :last;"),
                   BindSeries(":device", deviceId, from, last, 0), CountInto(count));
}

QueryResult RecorderDB::ReadHealth(std::vector<query::FetchHubHealthHistoryData>& samples, std::int64_t hubId,
                                   std::int64_t from, std::int64_t last, std::size_t count) {
    ReadLock lock(*this);
    // From the index that holds the samples in order: the rows of one hub lie far apart
    // in the table.
    return RunRead(lock.Db(),
                   sqlite3pp::SqlText("SELECT TimeStamp, Data FROM health WHERE HubID = :hub AND TimeStamp >= :from "
                                      "AND TimeStamp <= :last ORDER BY TimeStamp LIMIT :count;"),
                   BindSeries(":hub", hubId, from, last, count), [&](sqlite3pp::statement& statement) {
                       samples.push_back({statement.ColumnInt64(0), std::string(statement.ColumnText(1))});
                       ++m_historyRowsRead;
                   });
}

// Fills the map with the stored data of each ID. An ID without a row gets no entry and is no
// error, so a caller has to expect gaps.
QueryResult RecorderDB::FetchDevices(query::DeviceDataById& devices, const std::set<std::int32_t>& ids) {
    ReadLock lock(*this);
    try {
        for (const std::int32_t id : ids) {
            sqlite3pp::statement device(lock.Db(), "SELECT Data FROM device WHERE ID = :deviceid ;",
                                        sqlite3pp::statement::Reuse::Kept);
            device.BindInt32(":deviceid", id);
            // An entry already in the map is replaced, and entries for other IDs stay. Those
            // filled before an error stay too.
            if (device.NextRow()) devices[id] = device.ColumnText(0);
        }
        return {};
    } catch (const std::exception& e) {
        return recorderdb::QueryFailure(e);
    }
}

}  // namespace qdrm
