/*
 * Keeps the firmware files that parsed, by path, and picks one by firmware code and version. A
 * file that fails is reported on stdout and left out, without stopping the caller.
 */
#include "firmware_updater/FirmwareFilesClass.h"

#include <cstdio>

namespace qdrm::firmware_updater {

// The result says whether any file is held, not whether this one loaded: a bad file after a good
// one still gives true.
bool FirmwareFilesClass::LoadFirmware(const std::string& path) {
    auto file = std::make_shared<FirmwareClass>();
    try {
        file->ReadFirmwareFile(path);
        // Reached only after a full parse, so a failed reload leaves the path's earlier entry in
        // place.
        m_files[path] = std::move(file);
    } catch (const std::exception& e) {
        std::printf("Invalid firmware file %s : %s\n", path.c_str(), e.what());
        std::fflush(stdout);
    }
    return !m_files.empty();
}

std::shared_ptr<FirmwareClass> FirmwareFilesClass::GetFirmwareFromCode(const std::string& code,
                                                                       const FirmwareVersion& version) const {
    // 0, from an empty or malformed version, asks for the newest file; otherwise only an equal
    // version will do.
    const std::uint32_t wanted = EncodeFirmwareVersion(version);
    std::shared_ptr<FirmwareClass> best;
    std::uint32_t bestVersion = 0;
    for (const auto& [path, file] : m_files) {
        if (!file || file->m_firmware.empty()) continue;
        const auto images = file->m_firmware.find(code);
        if (images == file->m_firmware.end() || images->second.empty()) continue;
        const std::uint32_t encoded = EncodeFirmwareVersion(images->second.front()->m_firmwareVersion);
        if (wanted != 0) {
            if (encoded == wanted) return file;
            continue;
        }
        if (!best || encoded > bestVersion) {
            best = file;
            bestVersion = encoded;
        }
    }
    return best;
}

}  // namespace qdrm::firmware_updater
