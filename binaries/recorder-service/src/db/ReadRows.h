#pragma once
// The reads of the history queries: one statement bound, stepped through and each row
// handed on, a failure answered with the database's reason.
#include <cstdint>
#include <exception>

#include "QueryFailure.h"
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

// The count of a COUNT(*) statement.
inline auto CountInto(std::uint64_t& count) {
    count = 0;
    return [&count](sqlite3pp::statement& statement) { count = static_cast<std::uint64_t>(statement.ColumnInt64(0)); };
}

}  // namespace qdrm::recorderdb
