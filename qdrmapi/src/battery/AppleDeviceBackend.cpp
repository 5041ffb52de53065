/*
 * Chooses where Apple devices come from: a fixture file named by an environment variable, or the
 * system's library when none is named.
 */
#include "qdrmapi/battery/AppleDeviceBackend.h"

#include <cstdlib>

#include "qdrmapi/battery/SimulatedAppleBackend.h"
#include "qdrmlib/Log.h"

namespace qdrm::api {

namespace {
constexpr const char* kAppleFixtureVariable = "QUENDARIUM_APPLE_FIXTURE";
}  // namespace

std::shared_ptr<AppleDeviceBackend> AppleDeviceBackend::Create() {
    const char* file = std::getenv(kAppleFixtureVariable);
    // An empty variable counts as unset.
    if (!file || !*file) return CreateLibIMobileDevice();
    std::string error;
    if (auto simulated = SimulatedAppleBackend::FromFile(file, error)) {
        QDRM_LOG_INFO("Apple devices are simulated from %s", file);
        return simulated;
    }
    // Simulated devices were asked for: none rather than the system's.
    QDRM_LOG_WARN("Simulated Apple devices: %s cannot be read: %s", file, error.c_str());
    // The caller gets a simulation built without a file, not a null pointer.
    return std::make_shared<SimulatedAppleBackend>();
}

}  // namespace qdrm::api
