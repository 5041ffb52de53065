#pragma once
// What hub devices ask of the service core.
#include <memory>

namespace qdrm::api {

// Whether the service core has begun shutting down. The core registers itself; until
// then the service is not shutting down.
class ICoreStatus {
public:
    virtual ~ICoreStatus() = default;

    virtual bool IsShuttingDown() const = 0;

    static std::shared_ptr<ICoreStatus> Current();
    static void SetCurrent(std::shared_ptr<ICoreStatus> core);
    // False when no core is registered.
    static bool IsCoreShuttingDown();
};

}  // namespace qdrm::api
