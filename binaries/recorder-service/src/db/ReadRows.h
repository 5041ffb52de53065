#pragma once
// The reads of the history and list queries: one statement bound, stepped through and
// each row handed on, a failure answered with the database's reason. A list is read a
// page at a time: its rows from a position in its order, and its count, which stops
// just past what was asked, so that a count of a list too long to answer costs no more
// than the cap.
#include <algorithm>
#include <cstdint>
#include <exception>
#include <limits>
#include <utility>

#include "QueryFailure.h"
#include "qdrmcommon/NotificationType.h"
#include "qdrmrecorder/sqlite/SqlText.h"
#include "qdrmrecorder/sqlite/Statement.h"

namespace qdrm::recorderdb {

template <typename Sql, typename Bind, typename Take>
query::QueryResult RunRead(sqlite3pp::database& db, const Sql& sql, Bind&& bind, Take&& take) {
    try {
        sqlite3pp::statement statement(db, sql);
        bind(statement);
        while (statement.NextRow()) take(statement);
        return {};
    } catch (const std::exception& e) {
        return QueryFailure(e);
    }
}

inline std::int64_t Saturated(std::uint64_t value) {
    return static_cast<std::int64_t>(std::min<std::uint64_t>(value, std::numeric_limits<std::int64_t>::max()));
}

// "SELECT <columns> <rows>" in the list's order, at most `count` rows from row `offset`;
// `bind` binds the values that `rows` names.
template <typename Bind, typename Take>
query::QueryResult ReadListPage(sqlite3pp::database& db, sqlite3pp::SqlText columns, const sqlite3pp::SqlBuilder& rows,
                                sqlite3pp::SqlText order, Bind&& bind, std::uint64_t offset, std::size_t count,
                                Take&& take) {
    sqlite3pp::SqlBuilder sql{"SELECT "};
    sql += columns;
    sql += " ";
    sql += rows;
    sql += " ORDER BY ";
    sql += order;
    sql += " LIMIT :count OFFSET :offset;";
    return RunRead(
        db, sql,
        [&](sqlite3pp::statement& statement) {
            bind(statement);
            statement.BindInt64(":offset", Saturated(offset));
            statement.BindInt64(":count", Saturated(count));
        },
        std::forward<Take>(take));
}

// The count of a COUNT(*) statement.
inline auto CountInto(std::uint64_t& count) {
    count = 0;
    return [&count](sqlite3pp::statement& statement) { count = static_cast<std::uint64_t>(statement.ColumnInt64(0)); };
}

// How many of the rows there are, counting no further than `most`.
template <typename Bind>
query::QueryResult CountList(sqlite3pp::database& db, const sqlite3pp::SqlBuilder& rows, Bind&& bind,
                             std::uint64_t& count, std::uint64_t most) {
    sqlite3pp::SqlBuilder sql{"SELECT COUNT(*) FROM (SELECT 1 "};
    sql += rows;
    sql += " LIMIT :most);";
    return RunRead(
        db, sql,
        [&](sqlite3pp::statement& statement) {
            bind(statement);
            statement.BindInt64(":most", Saturated(most));
        },
        CountInto(count));
}

// The notification-type bit of an event's stored name.
inline std::uint32_t EventType(const sqlite3pp::statement& statement, int column) {
    return static_cast<std::uint32_t>(common::DecodeNotificationType(statement.ColumnText(column)));
}

}  // namespace qdrm::recorderdb
