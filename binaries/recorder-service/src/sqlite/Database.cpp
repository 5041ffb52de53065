/*
 * Owns one SQLite connection together with a store of idle prepared statements, keyed by their SQL
 * text. A reusing statement takes its entry out of the store while it works and hands it back when
 * it is destroyed, so the store holds only statements that nobody is using. Closing finalises the
 * idle ones first and then lets the connection go.
 */
#include "qdrmrecorder/sqlite/Database.h"

#include <sqlite3.h>

#include <string>
#include <utility>

namespace qdrm::sqlite3pp {

database_error::database_error(const database& db) : database_error(db.ErrorMessage(), db.ErrorCode()) {}

database::database(const std::filesystem::path& file, int flags, const char* vfs) {
    if (const int code = sqlite3_open_v2(file.c_str(), &m_db, flags, vfs); code != SQLITE_OK) {
        // SQLite hands out a connection object even when the open fails; it only tells why.
        const std::string reason = m_db ? sqlite3_errmsg(m_db) : sqlite3_errstr(code);
        // The reason is already copied, as its text belongs to the connection; a constructor that
        // throws runs no destructor, so the handle is closed here.
        Close();
        throw database_error("can't connect database " + file.string() + ": " + reason, code);
    }
}

database::~database() { Close(); }

database::database(database&& other) noexcept
    : m_db(std::exchange(other.m_db, nullptr)), m_prepared(std::move(other.m_prepared)) {
    // A moved-from map may still hold entries, and `other` would finalise statements that now
    // belong here.
    other.m_prepared.clear();
}

database& database::operator=(database&& other) noexcept {
    if (this != &other) {
        Close();
        m_db = std::exchange(other.m_db, nullptr);
        m_prepared = std::move(other.m_prepared);
        other.m_prepared.clear();
    }
    return *this;
}

void database::Close() noexcept {
    for (const auto& [text, statement] : m_prepared) sqlite3_finalize(statement);
    m_prepared.clear();
    // v2: statements still open keep the connection until they are finalised.
    if (m_db) sqlite3_close_v2(std::exchange(m_db, nullptr));
}

sqlite3_stmt* database::TakePrepared(SqlText sql) noexcept {
    const auto found = m_prepared.find(sql.c_str());
    if (found == m_prepared.end()) return nullptr;
    sqlite3_stmt* statement = found->second;
    // Taken out, so a second user of the same text at the same time gets null and prepares its
    // own.
    m_prepared.erase(found);
    return statement;
}

void database::KeepPrepared(SqlText sql, sqlite3_stmt* statement) noexcept {
    // A reset keeps the bound values, so they are cleared separately; otherwise the next user
    // could run with old ones.
    sqlite3_reset(statement);
    sqlite3_clear_bindings(statement);
    // One kept per text; a second one in use at the same time is finalised.
    if (!m_prepared.emplace(sql.c_str(), statement).second) sqlite3_finalize(statement);
}

int database::Execute(SqlText sql) {
    if (!m_db) return SQLITE_MISUSE;
    return sqlite3_exec(m_db, sql.c_str(), nullptr, nullptr, nullptr);
}

int database::ErrorCode() const noexcept { return m_db ? sqlite3_errcode(m_db) : SQLITE_MISUSE; }

const char* database::ErrorMessage() const noexcept { return m_db ? sqlite3_errmsg(m_db) : "not connected"; }

// SQLite turns autocommit off from BEGIN until the transaction ends.
bool database::InTransaction() const noexcept { return m_db && sqlite3_get_autocommit(m_db) == 0; }

}  // namespace qdrm::sqlite3pp
