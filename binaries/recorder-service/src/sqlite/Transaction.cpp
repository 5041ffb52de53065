#include "qdrmrecorder/sqlite/Transaction.h"

#include <sqlite3.h>

#include <string>

namespace qdrm::sqlite3pp {

transaction::transaction(database& db) : m_db(db) {
    // The write lock at once: a transaction that read first could not wait for it later.
    if (m_db.Execute("BEGIN IMMEDIATE") != SQLITE_OK) throw database_error(m_db);
}

transaction::~transaction() {
    if (m_open) Rollback();
}

void transaction::Commit() {
    m_open = false;
    if (m_db.Execute("COMMIT") == SQLITE_OK) return;
    const database_error failure(m_db);
    // A COMMIT that failed (a reader holding the file, a full disk) may leave the
    // transaction open; nothing later could start one of its own.
    if (m_db.InTransaction()) m_db.Execute("ROLLBACK");
    throw failure;
}

int transaction::Rollback() {
    m_open = false;
    if (!m_db.InTransaction()) return SQLITE_OK;
    return m_db.Execute("ROLLBACK");
}

savepoint::savepoint(database& db) : m_db(db) {
    if (m_db.Execute("SAVEPOINT part") != SQLITE_OK) throw database_error(m_db);
}

savepoint::~savepoint() {
    if (m_open) m_db.Execute("ROLLBACK TO part; RELEASE part");
}

void savepoint::Release() {
    m_open = false;
    if (m_db.Execute("RELEASE part") != SQLITE_OK) throw database_error(m_db);
}

}  // namespace qdrm::sqlite3pp
