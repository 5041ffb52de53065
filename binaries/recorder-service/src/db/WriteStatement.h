#pragma once
// One write of the recorder's database: prepared, bound, stepped once and finalised.
// The statement and its values go to the "recorder.db" debug section before it runs
// (stored messages shown as "<data>"); a failed step is reported to the database's
// repeated fault of writing, with SQLite's code and message.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "qdrmlib/RepeatedFault.h"
#include "qdrmrecorder/sqlite/Statement.h"

namespace qdrm::recorderdb {

inline constexpr const char* kDatabaseSection = "recorder.db";

class WriteStatement {
public:
    // Throws sqlite3pp::database_error when the text does not prepare.
    WriteStatement(sqlite3pp::database& db, lib::RepeatedFault& fault, sqlite3pp::SqlText sql);

    WriteStatement& Text(const char* name, std::string_view value);
    // A serialised message.
    WriteStatement& Data(const char* name, std::string_view value);
    WriteStatement& Int64(const char* name, std::int64_t value);

    // True when the step gave SQLITE_OK or SQLITE_DONE; otherwise reports `failure`, a
    // format taking SQLite's code and message.
    bool Run(const char* failure);

    // What became of a row that may be there already.
    enum class Outcome { Written, Taken, Failed };
    // As Run, but a row refused because its key (a primary key or a unique index) is taken
    // by a row that `sameSample` then finds, on the same connection, is Taken and reported
    // to nobody. Every other refusal (any other constraint, a trigger's) fails as in Run.
    Outcome RunUnlessTaken(const char* failure, const std::function<bool()>& sameSample);

private:
    void Note(const char* name, std::string_view shown);

    sqlite3pp::database& m_db;
    lib::RepeatedFault& m_fault;
    sqlite3pp::SqlText m_sql;
    sqlite3pp::statement m_statement;
    bool m_logging;
    std::string m_values;
};

}  // namespace qdrm::recorderdb
