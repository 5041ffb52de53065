/*
 * Offers registry entries one at a time and searches below an entry by service name or property.
 * Both iterators gather their entries into a vector first, and the base class hands them out. The
 * two searches share one depth-first walk, which stops as soon as its visitor returns true.
 */
#include "qdrmlib/corefoundation/RegistryEntry.h"

#include <set>

namespace qdrm::core_foundation {

using platform::RegistryEntryPtr;

entry_iterator::entry_iterator(std::vector<RegistryEntryPtr> entries) : m_entries(std::move(entries)) { ++*this; }

entry_iterator& entry_iterator::operator++() {
    // Clearing first leaves the iterator empty once the list runs out. Null entries are passed
    // over.
    m_current = registry_entry();
    while (!m_current && m_next < m_entries.size()) m_current = registry_entry(std::move(m_entries[m_next++]));
    return *this;
}

child_iterator::child_iterator(const registry_entry& entry, std::string_view plane)
    : entry_iterator(entry ? entry.get()->Children(plane) : std::vector<RegistryEntryPtr>()) {}

namespace {

// Depth first, parents before children; an entry reached twice is visited once.
template <typename Visit>
bool Walk(const RegistryEntryPtr& entry, std::string_view plane, std::set<const void*>& seen, Visit& visit) {
    // Marking an entry before its children are read also ends the walk on a cycle.
    if (!entry || !seen.insert(entry.get()).second) return false;
    if (visit(entry)) return true;
    for (const RegistryEntryPtr& child : entry->Children(plane))
        if (Walk(child, plane, seen, visit)) return true;
    return false;
}

std::vector<RegistryEntryPtr> ServicesNamed(const registry_entry& root, std::string_view name) {
    std::vector<RegistryEntryPtr> found;
    std::set<const void*> seen;
    auto visit = [&](const RegistryEntryPtr& entry) {
        if (entry->Name() == name) found.push_back(entry);
        // False keeps the walk going, so every match is collected, the root included.
        return false;
    };
    Walk(root.get(), kIOServicePlane, seen, visit);
    return found;
}

}  // namespace

ioservicename_iterator::ioservicename_iterator(const registry_entry& root, std::string_view serviceName)
    : entry_iterator(ServicesNamed(root, serviceName)) {}

PropertyValue SearchProperty(const registry_entry& entry, std::string_view key, std::string_view plane) {
    PropertyValue value;
    std::set<const void*> seen;
    auto visit = [&](const RegistryEntryPtr& e) {
        // Each visit overwrites the value, so the nearest ancestor in walk order wins, starting
        // with the entry itself.
        value = e->CopyProperty(key);
        return !value.IsNull();
    };
    Walk(entry.get(), plane, seen, visit);
    return value;
}

}  // namespace qdrm::core_foundation
