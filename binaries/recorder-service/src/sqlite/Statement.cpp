/*
 * Wraps one prepared statement: compile, bind by name, step, then read the columns of the current
 * row. SQLite's failures become database_error, except in Step, which hands back the raw result.
 * The database is held by reference and must outlive the statement.
 */
#include "qdrmrecorder/sqlite/Statement.h"

#include <sqlite3.h>

#include <string>

namespace qdrm::sqlite3pp {

statement::statement(database& db, SqlText sql) : m_db(db) { Prepare(sql.c_str()); }

statement::statement(database& db, const SqlBuilder& sql) : m_db(db) { Prepare(sql.str().c_str()); }

statement::statement(database& db, SqlText sql, Reuse) : m_db(db), m_kept(sql) {
    m_statement = m_db.TakePrepared(sql);
    if (!m_statement) Prepare(sql.c_str());
}

statement::~statement() {
    // Only the reusing constructor sets m_kept. With the connection already closed there is no
    // store to return to, so the statement is finalised.
    if (m_kept && m_statement && m_db)
        m_db.KeepPrepared(*m_kept, m_statement);
    else
        sqlite3_finalize(m_statement);
}

void statement::Prepare(const char* sql) {
    if (!m_db) throw database_error("not connected", SQLITE_MISUSE);
    // Only the first statement of the text is compiled; the tail is not asked for.
    if (sqlite3_prepare_v2(m_db.Handle(), sql, -1, &m_statement, nullptr) != SQLITE_OK) {
        sqlite3_finalize(m_statement);
        m_statement = nullptr;
        throw database_error(m_db);
    }
    // A text of nothing but white space or comments prepares without error yet yields no
    // statement.
    if (!m_statement) throw database_error("empty statement", SQLITE_MISUSE);
}

int statement::Index(const char* name) const {
    // The name includes its prefix, as in ":id". Parameters count from 1, which leaves 0 to mean
    // not found.
    const int index = sqlite3_bind_parameter_index(m_statement, name);
    if (index == 0) throw database_error(std::string("no parameter ") + name, SQLITE_RANGE);
    return index;
}

void statement::Check(int result) const {
    if (result != SQLITE_OK) throw database_error(m_db);
}

// SQLite copies the text during the call, so the view need not live until the step.
void statement::BindText(const char* name, std::string_view text) {
    // A null pointer would bind NULL rather than an empty text.
    static const char kEmpty[] = "";
    Check(sqlite3_bind_text64(m_statement, Index(name), text.empty() ? kEmpty : text.data(), text.size(),
                              SQLITE_TRANSIENT, SQLITE_UTF8));
}

void statement::BindInt64(const char* name, std::int64_t value) {
    Check(sqlite3_bind_int64(m_statement, Index(name), value));
}

void statement::BindInt32(const char* name, std::int32_t value) {
    Check(sqlite3_bind_int(m_statement, Index(name), value));
}

int statement::Step() { return sqlite3_step(m_statement); }

// Anything but a row or the end throws, SQLITE_BUSY for instance, so false always means that the
// rows ran out.
bool statement::NextRow() {
    const int result = Step();
    if (result == SQLITE_ROW) return true;
    if (result == SQLITE_DONE) return false;
    throw database_error(m_db);
}

// Columns count from 0, unlike parameters, and a NULL reads as 0.
std::int64_t statement::ColumnInt64(int column) const { return sqlite3_column_int64(m_statement, column); }

std::int32_t statement::ColumnInt32(int column) const { return sqlite3_column_int(m_statement, column); }

// Ask this before reading the column as another type, since SQLite leaves the type undefined after
// a conversion.
bool statement::ColumnIsNull(int column) const { return sqlite3_column_type(m_statement, column) == SQLITE_NULL; }

// The view points into SQLite's memory and ends with the next step, reset or finalise. NULL and an
// empty text both give an empty view; ColumnIsNull tells them apart.
std::string_view statement::ColumnText(int column) const {
    // The bytes first, then their length: SQLite's documented order.
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(m_statement, column));
    const int length = sqlite3_column_bytes(m_statement, column);
    return text ? std::string_view(text, static_cast<std::size_t>(length)) : std::string_view();
}

}  // namespace qdrm::sqlite3pp
