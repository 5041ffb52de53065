/*
 * Logs a second creation of a singleton, then ends the process deliberately.
 */
#include "qdrmlib/Singleton.h"

#include "qdrmlib/Log.h"

namespace qdrm::lib::detail {

void SingletonCreatedTwice() {
    QDRM_LOG(logger::level::Assert, "Trying to create more than once instance of Singleton");
    __builtin_trap();
}

}  // namespace qdrm::lib::detail
