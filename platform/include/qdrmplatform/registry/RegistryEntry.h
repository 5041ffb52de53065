#pragma once
// One entry of the device registry: a named node with properties and, in each
// plane, an ordered list of children. Only what the registry helpers call.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "qdrmplatform/property/PropertyValue.h"

namespace qdrm::platform {

class IRegistryEntry {
public:
    virtual ~IRegistryEntry() = default;

    virtual std::string Name() const = 0;
    // The entry's path in the plane ("IOService:/a/b"); empty when it is not in that plane.
    virtual std::string Path(std::string_view plane) const = 0;
    // A copy of the entry's own property `key`; null when it has none.
    virtual PropertyValue CopyProperty(std::string_view key) const = 0;
    // The children in the plane, in registry order.
    virtual std::vector<std::shared_ptr<IRegistryEntry>> Children(std::string_view plane) const = 0;
    // The entry above this one in the plane; null for the plane's root and outside it.
    virtual std::shared_ptr<IRegistryEntry> Parent(std::string_view plane) const = 0;
};

using RegistryEntryPtr = std::shared_ptr<IRegistryEntry>;

}  // namespace qdrm::platform
