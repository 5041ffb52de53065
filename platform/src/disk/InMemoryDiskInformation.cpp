/*
 * Answers disk and file system queries from two maps that callers fill, one keyed by device path
 * and one by mount path. One mutex guards both maps, and answers are copied out under it, so a
 * later change never alters a result already given. A query that returns false leaves `out` as it
 * was.
 */
#include "qdrmplatform/disk/InMemoryDiskInformation.h"

namespace qdrm::platform {

void InMemoryDiskInformation::SetDisk(std::string devicePath, DiskDescription description) {
    std::lock_guard lock(m_mutex);
    // A second call with the same path replaces the whole description.
    m_disks.insert_or_assign(std::move(devicePath), std::move(description));
}

void InMemoryDiskInformation::RemoveDisk(const std::string& devicePath) {
    std::lock_guard lock(m_mutex);
    m_disks.erase(devicePath);
}

void InMemoryDiskInformation::SetFileSystem(std::string mountPath, MountedFileSystem fileSystem) {
    std::lock_guard lock(m_mutex);
    m_fileSystems.insert_or_assign(std::move(mountPath), std::move(fileSystem));
}

bool InMemoryDiskInformation::DescribeDisk(std::string_view devicePath, DiskDescription& out) const {
    std::lock_guard lock(m_mutex);
    const auto found = m_disks.find(devicePath);
    if (found == m_disks.end()) return false;
    out = found->second;
    return true;
}

bool InMemoryDiskInformation::GetFreeBytes(const std::string& path, std::uint64_t& out) const {
    std::lock_guard lock(m_mutex);
    const auto found = m_fileSystems.find(path);
    // A known path whose free space was not set fails like an unknown one. Paths are looked up as
    // given: no trailing '/' is trimmed.
    if (found == m_fileSystems.end() || !found->second.m_freeBytes) return false;
    out = *found->second.m_freeBytes;
    return true;
}

bool InMemoryDiskInformation::GetFileSystemNames(const std::string& path, FileSystemNames& out) const {
    std::lock_guard lock(m_mutex);
    const auto found = m_fileSystems.find(path);
    if (found == m_fileSystems.end() || !found->second.m_names) return false;
    out = *found->second.m_names;
    return true;
}

}  // namespace qdrm::platform
