#include "qdrmapi/device/FirmwareUpdateData.h"

#include <filesystem>

#include "firmware_updater/FirmwareClass.h"
#include "qdrmlib/Exception.h"
#include "qdrmlib/Log.h"
#include "qdrmlib/SafeFileName.h"
#include "qdrmlib/Settings.h"

namespace qdrm::api {

namespace fs = std::filesystem;

std::uint32_t FirmwareUpdateData::ReadFirmwareFile(Files& files) {
    std::uint32_t types = 0;
    for (auto& [type, path] : files) {
        std::error_code ec;
        // Only a bare name is looked for in the firmware folder, so a path never climbs out of it.
        if (!fs::exists(fs::symlink_status(path, ec)) && lib::IsSafeFileName(path)) {
            const fs::path stored = lib::Settings::m_settingsPath / "firmware" / path;
            if (fs::exists(fs::symlink_status(stored, ec))) path = stored.string();
        }
        if (ReadSingleType(path, type)) types |= static_cast<std::uint32_t>(type);
    }
    return types;
}

bool FirmwareUpdateData::ReadSingleType(const std::string& path, FirmwareType type) {
    auto file = std::make_shared<firmware_updater::FirmwareClass>();
    try {
        file->ReadFirmwareFile(path, true);
    } catch (const std::exception& e) {
        QDRM_LOG_INFO("Error reading firmware from %s : %s", path.c_str(), e.what());
        throw qdrm::exception("Error reading firmware from %s : %s", path.c_str(), e.what());
    }
    m_files[type] = std::move(file);
    return true;
}

}  // namespace qdrm::api
