/*
 * Holds one node of the in-memory registry: a name, properties, an optional USB device and, for
 * each plane, a list of children and one parent. A parent owns its children, while a child refers
 * back weakly, so a parent and its child form no ownership cycle. Each entry has its own mutex,
 * and the methods here hold one at a time, which lets threads work on parent and child in either
 * order without deadlock.
 */
#include "qdrmplatform/registry/InMemoryRegistryEntry.h"

#include <algorithm>

namespace qdrm::platform {

std::shared_ptr<InMemoryRegistryEntry> InMemoryRegistryEntry::Create(std::string name) {
    return std::shared_ptr<InMemoryRegistryEntry>(new InMemoryRegistryEntry(std::move(name)));
}

void InMemoryRegistryEntry::SetProperty(std::string key, PropertyValue value) {
    std::lock_guard lock(m_mutex);
    m_properties.insert_or_assign(std::move(key), std::move(value));
}

void InMemoryRegistryEntry::RemoveProperty(std::string_view key) {
    std::lock_guard lock(m_mutex);
    if (const auto it = m_properties.find(key); it != m_properties.end()) m_properties.erase(it);
}

void InMemoryRegistryEntry::AddChild(std::string_view plane, const std::shared_ptr<InMemoryRegistryEntry>& child) {
    {
        std::lock_guard lock(m_mutex);
        auto it = m_planes.find(plane);
        if (it == m_planes.end()) it = m_planes.emplace(std::string(plane), PlaneLinks{}).first;
        it->second.m_children.push_back(child);
    }
    // One lock at a time: the child's own links are set after ours are released.
    std::lock_guard lock(child->m_mutex);
    auto it = child->m_planes.find(plane);
    if (it == child->m_planes.end()) it = child->m_planes.emplace(std::string(plane), PlaneLinks{}).first;
    // weak_from_this() yields an empty pointer unless a shared_ptr owns this entry, as it does
    // after Create().
    it->second.m_parent = weak_from_this();
}

bool InMemoryRegistryEntry::RemoveChild(std::string_view plane, const std::shared_ptr<InMemoryRegistryEntry>& child) {
    {
        std::lock_guard lock(m_mutex);
        const auto it = m_planes.find(plane);
        if (it == m_planes.end()) return false;
        auto& children = it->second.m_children;
        // Compares pointers, not names, and one occurrence is removed.
        const auto found = std::find(children.begin(), children.end(), child);
        // The child's parent link is touched only when the child was really listed here.
        if (found == children.end()) return false;
        children.erase(found);
    }
    std::lock_guard lock(child->m_mutex);
    // The child keeps its own children: put back, the whole subtree returns.
    if (const auto it = child->m_planes.find(plane); it != child->m_planes.end()) it->second.m_parent.reset();
    return true;
}

void InMemoryRegistryEntry::SetUSBDevice(std::shared_ptr<IUSBDeviceAccess> device) {
    std::lock_guard lock(m_mutex);
    m_usbDevice = std::move(device);
}

std::shared_ptr<IUSBDeviceAccess> InMemoryRegistryEntry::GetUSBDevice() const {
    std::lock_guard lock(m_mutex);
    return m_usbDevice;
}

std::string InMemoryRegistryEntry::Name() const { return m_name; }

std::string InMemoryRegistryEntry::Path(std::string_view plane) const {
    std::shared_ptr<InMemoryRegistryEntry> parent;
    {
        std::lock_guard lock(m_mutex);
        const auto it = m_planes.find(plane);
        if (it == m_planes.end()) return {};
        // The parent is taken as an owning pointer under the lock, and the recursion runs after
        // the lock's release.
        parent = it->second.m_parent.lock();
    }
    // The plane's root is "<plane>:/"; every other entry adds "/<name>" to its parent's path.
    if (!parent) return std::string(plane) + ":/";
    std::string path = parent->Path(plane);
    if (path.empty()) return {};
    // Only the root's path ends in a slash: "IOService:/" gives "IOService:/a", which in turn
    // gives "IOService:/a/b".
    if (path.back() != '/') path += '/';
    return path + m_name;
}

PropertyValue InMemoryRegistryEntry::CopyProperty(std::string_view key) const {
    std::lock_guard lock(m_mutex);
    const auto it = m_properties.find(key);
    // A missing key reads as an empty value, the same as a stored empty one.
    return it == m_properties.end() ? PropertyValue() : it->second;
}

std::vector<RegistryEntryPtr> InMemoryRegistryEntry::Children(std::string_view plane) const {
    std::lock_guard lock(m_mutex);
    const auto it = m_planes.find(plane);
    if (it == m_planes.end()) return {};
    // The list is copied under the lock, so a caller can walk it while children come and go.
    return {it->second.m_children.begin(), it->second.m_children.end()};
}

RegistryEntryPtr InMemoryRegistryEntry::Parent(std::string_view plane) const {
    std::lock_guard lock(m_mutex);
    const auto it = m_planes.find(plane);
    return it == m_planes.end() ? nullptr : it->second.m_parent.lock();
}

}  // namespace qdrm::platform
