/*
 * Logs two misuses of callbacks at the Assert level; for destruction during a notification, a trap
 * then ends the process.
 */
#include "qdrmlib/Callbacks.h"

#include "qdrmlib/Log.h"

namespace qdrm::lib::detail {

void ReportUnregisterDuringNotify() {
    QDRM_LOG(logger::level::Assert, "Callbacks running during Callbacks::Unregister on same thread");
}

void ReportDestroyedDuringNotify() {
    QDRM_LOG(logger::level::Assert, "Callbacks destroyed by one of its own callbacks");
    __builtin_trap();
}

}  // namespace qdrm::lib::detail
