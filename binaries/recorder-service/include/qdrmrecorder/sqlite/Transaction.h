#pragma once
// A scoped write transaction: BEGIN IMMEDIATE at construction, ROLLBACK at destruction
// unless committed.
// A COMMIT that fails is rolled back at once, so that the connection never keeps a
// transaction open that every later BEGIN would trip over.
#include "qdrmrecorder/sqlite/Database.h"

namespace qdrm::sqlite3pp {

class transaction {
public:
    // Throws database_error when BEGIN fails.
    explicit transaction(database& db);
    ~transaction();
    transaction(const transaction&) = delete;
    transaction& operator=(const transaction&) = delete;

    // Throws database_error with the COMMIT's own message after rolling back.
    void Commit();
    // SQLite's result code of the ROLLBACK; SQLITE_OK when nothing was open any more.
    int Rollback();

private:
    database& m_db;
    bool m_open = true;
};

// A part of an open transaction that can be undone alone: rolled back to at destruction
// unless released.
class savepoint {
public:
    // Throws database_error when the savepoint cannot be set.
    explicit savepoint(database& db);
    ~savepoint();
    savepoint(const savepoint&) = delete;
    savepoint& operator=(const savepoint&) = delete;

    // Keeps what was written since the savepoint in the transaction.
    void Release();

private:
    database& m_db;
    bool m_open = true;
};

}  // namespace qdrm::sqlite3pp
