#pragma once
// The firmware files read for one update of a hub, one per board type, in type order.
#include <cstdint>
#include <filesystem>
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

    // Reads every file from the firmware store, each name standing for the stored file
    // of its last component (FirmwareFileStore::ReadStoredFile); each entry then names
    // its stored file's full path. Returns the types read, or'ed (0 for an empty map).
    // Throws at the first file that cannot be read.
    std::uint32_t ReadFirmwareFile(Files& files);
    // Reads the stored file a name stands for, for the type, replacing an earlier one;
    // `path` is the stored file's. Throws "Error reading firmware from NAME : REASON".
    void ReadSingleType(std::filesystem::path& path, const std::string& name, FirmwareType type);

    std::map<FirmwareType, std::shared_ptr<firmware_updater::FirmwareClass>> m_files;
};

}  // namespace qdrm::api
