#pragma once
// Disks held in memory, for tests and simulated setups: each BSD device path has a
// description, and each mount path its free space and names.
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "qdrmplatform/disk/DiskInformation.h"

namespace qdrm::platform {

class InMemoryDiskInformation : public IDiskInformation {
public:
    struct MountedFileSystem {
        std::optional<std::uint64_t> m_freeBytes;  // none: the query fails
        std::optional<FileSystemNames> m_names;    // none: the query fails
    };

    void SetDisk(std::string devicePath, DiskDescription description);
    void RemoveDisk(const std::string& devicePath);
    // `mountPath` as the file-system calls see it (percent-escapes decoded).
    void SetFileSystem(std::string mountPath, MountedFileSystem fileSystem);

    bool DescribeDisk(std::string_view devicePath, DiskDescription& out) const override;
    bool GetFreeBytes(const std::string& path, std::uint64_t& out) const override;
    bool GetFileSystemNames(const std::string& path, FileSystemNames& out) const override;

private:
    mutable std::mutex m_mutex;
    std::map<std::string, DiskDescription, std::less<>> m_disks;
    std::map<std::string, MountedFileSystem, std::less<>> m_fileSystems;
};

}  // namespace qdrm::platform
