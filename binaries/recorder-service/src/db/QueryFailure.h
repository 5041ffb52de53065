#pragma once
// A query of the recorder's database that failed: logged, and answered with the
// database's reason; one stopped at its time limit (RecorderDB::ReadDeadline) is no fault.
#include <sqlite3.h>

#include <exception>

#include "qdrmlib/Log.h"
#include "qdrmrecorder/db/QueryResult.h"
#include "qdrmrecorder/sqlite/Database.h"

namespace qdrm::recorderdb {

inline query::QueryResult QueryFailure(const std::exception& e, const char* format = "Error running query : %s") {
    if (const auto* failed = dynamic_cast<const sqlite3pp::database_error*>(&e); failed && failed->Code() == SQLITE_INTERRUPT)
        return query::QueryResult::TimedOut();
    QDRM_LOG_ERROR(format, e.what());
    return query::QueryResult::Failed(e.what());
}

}  // namespace qdrm::recorderdb
