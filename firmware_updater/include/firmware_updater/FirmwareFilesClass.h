#pragma once
// The firmware files loaded for one update, by path; the update picks its files here.
#include <map>
#include <memory>
#include <string>

#include "firmware_updater/FirmwareClass.h"
#include "firmware_updater/FirmwareVersion.h"

namespace qdrm::firmware_updater {

class FirmwareFilesClass {
public:
    FirmwareFilesClass() = default;
    virtual ~FirmwareFilesClass() = default;

    // Reads the file and keeps it under its path, replacing an earlier entry. A file that
    // fails to read is left out and its failure printed, not thrown. True when the set
    // holds any file afterwards.
    bool LoadFirmware(const std::string& path);

    // Among the files with images for `code` (in path order): with no version (one that
    // encodes to 0), the one whose version for the code is highest (the first on a tie);
    // otherwise the first whose version encodes to the same number. Empty when none.
    std::shared_ptr<FirmwareClass> GetFirmwareFromCode(const std::string& code, const FirmwareVersion& version) const;

    std::map<std::string, std::shared_ptr<FirmwareClass>> m_files;
};

}  // namespace qdrm::firmware_updater
