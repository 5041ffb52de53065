#pragma once
// Registry entries and iterators over them, and property reads of an entry through
// the conversions of Conversions.h.
#include <cstddef>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "qdrmlib/corefoundation/Conversions.h"
#include "qdrmplatform/registry/RegistryEntry.h"

namespace qdrm::core_foundation {

inline constexpr std::string_view kIOServicePlane = "IOService";

// Holds one registry entry; copies share it.
class registry_entry {
public:
    registry_entry() = default;
    explicit registry_entry(platform::RegistryEntryPtr entry) : m_entry(std::move(entry)) {}

    // The entry's path in the plane; empty when there is no entry or it is not in that plane.
    std::string path(std::string_view plane) const { return m_entry ? m_entry->Path(plane) : std::string(); }
    const platform::RegistryEntryPtr& get() const noexcept { return m_entry; }
    explicit operator bool() const noexcept { return m_entry != nullptr; }

private:
    platform::RegistryEntryPtr m_entry;
};

// Input iterator over a list of entries taken when it is made. The current entry is
// empty at the end, where the iterator equals a default-made one.
class entry_iterator {
public:
    using iterator_category = std::input_iterator_tag;
    using value_type = registry_entry;
    using difference_type = std::ptrdiff_t;
    using pointer = const registry_entry*;
    using reference = const registry_entry&;

    entry_iterator() = default;

    reference operator*() const noexcept { return m_current; }
    pointer operator->() const noexcept { return &m_current; }
    entry_iterator& operator++();
    explicit operator bool() const noexcept { return static_cast<bool>(m_current); }

    friend bool operator==(const entry_iterator& a, const entry_iterator& b) noexcept {
        return a.m_current.get() == b.m_current.get() && (!a.m_current || a.m_next == b.m_next);
    }

protected:
    explicit entry_iterator(std::vector<platform::RegistryEntryPtr> entries);

private:
    std::vector<platform::RegistryEntryPtr> m_entries;
    std::size_t m_next = 0;
    registry_entry m_current;
};

// The children of an entry in a plane, in registry order; empty without an entry.
class child_iterator : public entry_iterator {
public:
    child_iterator() = default;
    child_iterator(const registry_entry& entry, std::string_view plane);
};

// Every entry named `serviceName` in the IOService plane at or below `root`, each once,
// parents before their children.
class ioservicename_iterator : public entry_iterator {
public:
    ioservicename_iterator() = default;
    ioservicename_iterator(const registry_entry& root, std::string_view serviceName);
};

// The entries a matching notification hands over.
class ionotification_iterator : public entry_iterator {
public:
    ionotification_iterator() = default;
    explicit ionotification_iterator(std::vector<platform::RegistryEntryPtr> entries)
        : entry_iterator(std::move(entries)) {}
};

// The first value of `key` at the entry or below it in the plane (the entry first,
// then its descendants depth first); null when none has it.
PropertyValue SearchProperty(const registry_entry& entry, std::string_view key, std::string_view plane);

// The entry's own property `key` converted into `out` (see GetCFPropertyHelper).
template <typename Out>
bool GetCFProperty(Out& out, const registry_entry& entry, std::string_view key) {
    return GetCFPropertyHelper(out, entry ? entry.get()->CopyProperty(key) : PropertyValue());
}

// The first value of `key` at or below the entry in the plane, converted into `out`.
template <typename Out>
bool SearchCFProperty(Out& out, const registry_entry& entry, std::string_view key, std::string_view plane) {
    return GetCFPropertyHelper(out, SearchProperty(entry, key, plane));
}

}  // namespace qdrm::core_foundation
