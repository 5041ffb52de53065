#pragma once
// Property reads of one registry entry through the registry helpers' conversions.
#include <string_view>

#include "qdrmlib/corefoundation/RegistryEntry.h"

namespace qdrm::api::registry {

using platform::RegistryEntryPtr;
inline constexpr std::string_view kServicePlane = core_foundation::kIOServicePlane;

template <typename Out>
bool Read(Out& out, const RegistryEntryPtr& entry, std::string_view key) {
    return core_foundation::GetCFProperty(out, core_foundation::registry_entry(entry), key);
}

// The first value of `key` at the entry or below it in the service plane.
template <typename Out>
bool Search(Out& out, const RegistryEntryPtr& entry, std::string_view key) {
    return core_foundation::SearchCFProperty(out, core_foundation::registry_entry(entry), key, kServicePlane);
}

inline std::string Path(const RegistryEntryPtr& entry) { return entry ? entry->Path(kServicePlane) : std::string(); }

// The first child in the service plane, or null.
inline RegistryEntryPtr FirstChild(const RegistryEntryPtr& entry) {
    if (!entry) return nullptr;
    auto children = entry->Children(kServicePlane);
    return children.empty() ? nullptr : std::move(children.front());
}

}  // namespace qdrm::api::registry
