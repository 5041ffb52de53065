#pragma once
// A scoped transaction: BEGIN at construction, ROLLBACK at destruction unless committed.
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

}  // namespace qdrm::sqlite3pp
