#pragma once
// The firmware files read for one update of a hub, one per board type, in type order.
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "qdrmapi/device/FirmwareType.h"

namespace qdrm::firmware_updater {
class FirmwareClass;
}

namespace qdrm::api {

class FirmwareUpdateData {
public:
    // Board type to the path of its firmware file.
    using Files = std::map<FirmwareType, std::string>;

    // Reads every file; returns the types read, or'ed (0 for an empty map). A bare file
    // name that names nothing here is looked for in the firmware folder, and the entry
    // then names that file. Throws at the first file that cannot be read.
    std::uint32_t ReadFirmwareFile(Files& files);
    // Reads one file for the type, replacing an earlier one; only a regular file is
    // read, never through a link. Throws "Error reading firmware from PATH : REASON".
    bool ReadSingleType(const std::string& path, FirmwareType type);

    std::map<FirmwareType, std::shared_ptr<firmware_updater::FirmwareClass>> m_files;
};

}  // namespace qdrm::api
