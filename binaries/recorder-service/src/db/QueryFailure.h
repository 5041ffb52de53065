#pragma once
// A query of the recorder's database that failed: logged, and answered with the
// database's reason.
#include <exception>

#include "qdrmlib/Log.h"
#include "qdrmrecorder/db/QueryResult.h"

namespace qdrm::recorderdb {

inline query::QueryResult QueryFailure(const std::exception& e, const char* format = "Error running query : %s") {
    QDRM_LOG_ERROR(format, e.what());
    return query::QueryResult::Failed(e.what());
}

}  // namespace qdrm::recorderdb
