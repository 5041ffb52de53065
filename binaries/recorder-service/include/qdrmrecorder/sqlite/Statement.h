#pragma once
// One prepared statement, finalised with the object. Parameters are bound by name; a
// name the statement does not hold is a programming error and throws.
#include <cstdint>
#include <optional>
#include <string_view>

#include "qdrmrecorder/sqlite/Database.h"

struct sqlite3_stmt;

namespace qdrm::sqlite3pp {

class statement {
public:
    // Prepares the text; throws database_error with SQLite's message when it does not compile.
    statement(database& db, SqlText sql);
    statement(database& db, const SqlBuilder& sql);
    // A statement of a fixed text that the connection keeps prepared for the next use.
    enum class Reuse { Kept };
    statement(database& db, SqlText sql, Reuse);
    ~statement();
    statement(const statement&) = delete;
    statement& operator=(const statement&) = delete;

    // Texts and bytes are copied by SQLite, with their explicit length.
    void BindText(const char* name, std::string_view text);
    void BindInt64(const char* name, std::int64_t value);
    void BindInt32(const char* name, std::int32_t value);

    // One step; SQLite's result code (SQLITE_ROW, SQLITE_DONE or an error).
    int Step();
    // True at a row, false when done; any other result throws database_error.
    bool NextRow();

    // Columns of the current row, counted from 0. A text stays valid until the next step.
    std::int64_t ColumnInt64(int column) const;
    std::int32_t ColumnInt32(int column) const;
    std::string_view ColumnText(int column) const;
    bool ColumnIsNull(int column) const;

private:
    void Prepare(const char* sql);
    int Index(const char* name) const;
    void Check(int result) const;

    database& m_db;
    sqlite3_stmt* m_statement = nullptr;
    std::optional<SqlText> m_kept;
};

}  // namespace qdrm::sqlite3pp
