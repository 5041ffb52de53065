// The factory of hub objects: the kind of hub follows from how the hub is reached.
#include <memory>
#include <type_traits>

#include "qdrmapi/device/Device.h"
#include "qdrmapi/device/DynamicDevice.h"
#include "qdrmapi/device/LocalDevice.h"

namespace qdrm::api {

namespace {

// A hub of class T for the descriptor, initialised; empty while T still lacks
// operations every hub must have.
template <typename T>
std::unique_ptr<Device> MakeInitialised(const common::ConnectionDescriptor& descriptor) {
    if constexpr (std::is_abstract_v<T>) {
        return nullptr;
    } else {
        auto device = std::make_unique<T>(descriptor);
        // Should Init throw, the device goes with the exception.
        device->Init();
        return device;
    }
}

}  // namespace

std::unique_ptr<Device> Device::CreateInstance(const common::ConnectionDescriptor& descriptor) {
    using Type = common::ConnectionDescriptor::Type;
    switch (descriptor.GetType()) {
        case Type::UnitTest:
        case Type::Serial: return MakeInitialised<LocalDevice>(descriptor);
        // A composite hub opens its members through hub discovery.
        case Type::Dynamic: return MakeInitialised<DynamicDevice>(descriptor);
        // A hub on the network cannot be opened here.
        default: return nullptr;
    }
}

}  // namespace qdrm::api
