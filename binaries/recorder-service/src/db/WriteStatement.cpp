/*
 * A write passes through here in a fixed order: the constructor prepares the SQL and settles
 * whether the debug section is on, the chained binders set values and collect them as text for the
 * log, and one step runs the statement. Run is the plain form of RunUnlessTaken, so both log, step
 * and report a failure by the same path. The SQL and the bound names are logged together just
 * before the step.
 */
#include "WriteStatement.h"

#include <sqlite3.h>

#include <string>

#include "qdrmlib/Log.h"
#include "qdrmlib/Utf8Text.h"

namespace qdrm::recorderdb {

WriteStatement::WriteStatement(sqlite3pp::database& db, lib::RepeatedFault& fault, sqlite3pp::SqlText sql)
    : m_db(db), m_fault(fault), m_sql(sql), m_statement(db, sql, sqlite3pp::statement::Reuse::Kept) {
    auto* logger = lib::logger::default_logger();
    m_logging = logger && logger->IsEnabled(lib::logger::level::Debug, kDatabaseSection);
}

void WriteStatement::Note(const char* name, std::string_view shown) {
    if (!m_logging) return;
    // The first value opens the bracket that RunUnlessTaken closes: two values give " [a=1, b=2"
    // here.
    m_values.append(m_values.empty() ? " [" : ", ").append(name).append("=").append(shown);
}

WriteStatement& WriteStatement::Text(const char* name, std::string_view value) {
    m_statement.BindText(name, value);
    // Bound texts are serials and names from devices and clients.
    if (m_logging) Note(name, PrintableText(value));
    return *this;
}

WriteStatement& WriteStatement::Data(const char* name, std::string_view value) {
    m_statement.BindText(name, value);
    Note(name, "<data>");
    return *this;
}

WriteStatement& WriteStatement::Int64(const char* name, std::int64_t value) {
    m_statement.BindInt64(name, value);
    Note(name, std::to_string(value));
    return *this;
}

// With an empty `sameSample` a taken key is a failure like any other, so false always means that
// the fault was reported.
bool WriteStatement::Run(const char* failure) { return RunUnlessTaken(failure, {}) == Outcome::Written; }

WriteStatement::Outcome WriteStatement::RunUnlessTaken(const char* failure, const std::function<bool()>& sameSample) {
    if (m_logging) QDRM_LOG_DEBUG(kDatabaseSection, "%s%s%s", m_sql.c_str(), m_values.c_str(), m_values.empty() ? "" : "]");
    const int result = m_statement.Step();
    if (result == SQLITE_OK || result == SQLITE_DONE) return Outcome::Written;
    // Read before the look at the row that holds the key, which sets the connection's own.
    const int code = m_db.ErrorCode();
    // The extended code tells a taken key from the other constraints, which share one primary
    // code.
    const int kind = sqlite3_extended_errcode(m_db.Handle());
    const std::string message = m_db.ErrorMessage();
    if (sameSample && (kind == SQLITE_CONSTRAINT_PRIMARYKEY || kind == SQLITE_CONSTRAINT_UNIQUE) && sameSample())
        return Outcome::Taken;
    m_fault.Occurred(failure, code, message.c_str());
    return Outcome::Failed;
}

}  // namespace qdrm::recorderdb
