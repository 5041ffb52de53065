#pragma once
// A thin wrapper of ours over SQLite's C interface: one connection, its statements with
// named parameters bound (never formatted into the text) and scoped transactions.
// SQLite's own header stays out of the users' headers.
#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <unordered_map>

#include "qdrmrecorder/sqlite/SqlText.h"

struct sqlite3;
struct sqlite3_stmt;

namespace qdrm::sqlite3pp {

class database;

// A failed open, prepare, bind, BEGIN or COMMIT; the text is SQLite's message.
class database_error : public std::runtime_error {
public:
    explicit database_error(const std::string& message, int code = 1) : std::runtime_error(message), m_code(code) {}
    // The connection's last error.
    explicit database_error(const database& db);

    int Code() const noexcept { return m_code; }

private:
    int m_code;
};

class database {
public:
    // Not connected.
    database() noexcept = default;
    // Opens `file` with SQLite's open flags, through the file system (VFS) of that name when
    // one is given; throws database_error("can't connect database <file>: <SQLite's reason>").
    database(const std::filesystem::path& file, int flags, const char* vfs = nullptr);
    ~database();
    database(database&& other) noexcept;
    database& operator=(database&& other) noexcept;
    database(const database&) = delete;
    database& operator=(const database&) = delete;

    // Runs one or more statements without parameters; SQLite's result code.
    int Execute(SqlText sql);
    int ErrorCode() const noexcept;
    const char* ErrorMessage() const noexcept;
    // A transaction is open on the connection.
    bool InTransaction() const noexcept;
    sqlite3* Handle() const noexcept { return m_db; }
    explicit operator bool() const noexcept { return m_db != nullptr; }

    // Statements run again and again (the writes of every snapshot) are kept prepared,
    // by the address of their literal text. Take gives a kept one, or null when there
    // is none to spare; Keep takes a statement back, reset and without bindings.
    sqlite3_stmt* TakePrepared(SqlText sql) noexcept;
    void KeepPrepared(SqlText sql, sqlite3_stmt* statement) noexcept;

private:
    void Close() noexcept;

    sqlite3* m_db = nullptr;
    std::unordered_map<const char*, sqlite3_stmt*> m_prepared;
};

}  // namespace qdrm::sqlite3pp
