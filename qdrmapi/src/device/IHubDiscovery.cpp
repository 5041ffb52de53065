/*
 * Registers and fetches the current hub discovery object by passing both calls to the
 * RegisteredLookup slot for this interface.
 */
#include "qdrmapi/device/IHubDiscovery.h"

#include <utility>

#include "qdrmapi/RegisteredLookup.h"

namespace qdrm::api {

std::shared_ptr<IHubDiscovery> IHubDiscovery::Current() { return RegisteredLookup<IHubDiscovery>::Get(); }

void IHubDiscovery::SetCurrent(std::shared_ptr<IHubDiscovery> discovery) {
    RegisteredLookup<IHubDiscovery>::Set(std::move(discovery));
}

}  // namespace qdrm::api
