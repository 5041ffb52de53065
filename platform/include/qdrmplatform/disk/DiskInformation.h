#pragma once
// What the USB tree asks of the system about the disks of USB mass-storage devices:
// whether a disk exists and where it is mounted, and the free space and names of a
// mounted file system. A backing over the system and one held in memory for tests
// implement it.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace qdrm::platform {

struct DiskDescription {
    // The mount point as the path of a file URL (percent-escaped, ending in "/");
    // empty when the disk is not mounted.
    std::string m_volumePath;
    // What the partition holds ("Windows_FAT_32", a type GUID, ...); may be empty.
    std::string m_mediaContent;
};

struct FileSystemNames {
    std::string m_typeName;     // "msdos", "exfat", "ntfs", "apfs", ...
    std::string m_mountedFrom;  // the device or source the file system was mounted from
};

class IDiskInformation {
public:
    virtual ~IDiskInformation() = default;

    // The disk with the BSD device path ("/dev/disk4s1"); false when there is none.
    virtual bool DescribeDisk(std::string_view devicePath, DiskDescription& out) const = 0;
    // Free blocks times fragment size of the file system mounted at `path`.
    virtual bool GetFreeBytes(const std::string& path, std::uint64_t& out) const = 0;
    // The type and mounted-from names of the file system mounted at `path`.
    virtual bool GetFileSystemNames(const std::string& path, FileSystemNames& out) const = 0;
};

using DiskInformationPtr = std::shared_ptr<const IDiskInformation>;

}  // namespace qdrm::platform
