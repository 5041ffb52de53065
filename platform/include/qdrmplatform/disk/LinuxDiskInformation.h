#pragma once
// Disks as Linux shows them: mounts from the mount table (/proc/self/mountinfo),
// free space from statvfs. A disk is a block device file; it is mounted when the
// mount table names it as a source. The kernel's file-system type names are given in
// the names the USB tree knows ("vfat" as "msdos"; "ntfs3", "fuseblk" and a FUSE
// file system's "ntfs-3g" as "ntfs"; other FUSE drivers by their own name). Partition
// types are not known here, so the media content stays empty.
#include <filesystem>
#include <string>
#include <vector>

#include "qdrmplatform/disk/DiskInformation.h"

namespace qdrm::platform {

// One line of the mount table.
struct MountInfoEntry {
    std::string m_mountPoint;  // escapes decoded
    std::string m_type;        // the kernel's file-system type
    std::string m_source;      // escapes decoded
};

// The lines of a mount table text that have all their fields, in order.
std::vector<MountInfoEntry> ParseMountInfo(std::string_view text);

class LinuxDiskInformation : public IDiskInformation {
public:
    explicit LinuxDiskInformation(std::filesystem::path mountTable = "/proc/self/mountinfo")
        : m_mountTable(std::move(mountTable)) {}

    bool DescribeDisk(std::string_view devicePath, DiskDescription& out) const override;
    bool GetFreeBytes(const std::string& path, std::uint64_t& out) const override;
    bool GetFileSystemNames(const std::string& path, FileSystemNames& out) const override;

private:
    std::vector<MountInfoEntry> ReadMountTable() const;

    const std::filesystem::path m_mountTable;
};

}  // namespace qdrm::platform
