/*
 * Reports a failed condition by throwing its text as a std::runtime_error.
 */
#include "qdrmlib/json/RapidJson.h"

namespace qdrm::json::detail {

void ThrowFailedCondition(const char* condition) { throw std::runtime_error(condition); }

}  // namespace qdrm::json::detail
