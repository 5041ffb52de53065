#pragma once
// The volumes mounted from a USB mass-storage device.
#include <cstdint>
#include <map>
#include <string>

namespace qdrm::api {

// One partition of a drive.
struct USBVolumeMappingInfo {
    std::string m_path;    // mount path, or "/dev/" and the partition's name when not mounted
    std::string m_name;    // last component of the path; "Not Mounted" when not mounted
    std::string m_format;  // file-system type
    std::uint64_t m_free = 0;
    std::uint64_t m_size = 0;
    std::int32_t m_partitionID = 0;
};

// The drive of one mass-storage node; path, free and size copy the first volume's.
struct USBDriveMappingInfo {
    std::string m_path;
    std::uint64_t m_free = 0;
    std::uint64_t m_size = 0;
    std::map<std::int32_t, USBVolumeMappingInfo> m_volumes;  // by partition id
};

}  // namespace qdrm::api
