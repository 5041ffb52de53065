/*
 * Publishes the process's current core status object through RegisteredLookup, and lets callers
 * ask about shutdown without holding the object themselves.
 */
#include "qdrmapi/device/ICoreStatus.h"

#include <utility>

#include "qdrmapi/RegisteredLookup.h"

namespace qdrm::api {

std::shared_ptr<ICoreStatus> ICoreStatus::Current() { return RegisteredLookup<ICoreStatus>::Get(); }

void ICoreStatus::SetCurrent(std::shared_ptr<ICoreStatus> core) { RegisteredLookup<ICoreStatus>::Set(std::move(core)); }

bool ICoreStatus::IsCoreShuttingDown() {
    const auto core = Current();
    // The local shared pointer keeps the object alive during the call; with none registered the
    // answer is false.
    return core && core->IsShuttingDown();
}

}  // namespace qdrm::api
