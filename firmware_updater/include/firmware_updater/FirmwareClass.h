#pragma once
// One ".enfir" firmware file: its valid images filed by firmware code.
#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "firmware_updater/FirmwareFileRead.h"
#include "firmware_updater/FirmwareInstance.h"

namespace qdrm::firmware_updater {

class FirmwareClass {
public:
    // Files above this size are refused unread ("File too large").
    static constexpr std::size_t kMaxFileSize = kMaxFirmwareFileSize;

    // Reads and files every image of the file; throws firmware_exception at the first
    // error, keeping the images filed before it. The service reads its stored files
    // through its firmware store instead, which also refuses links.
    void ReadFirmwareFile(const std::string& path);
    // The same over a file's text; `path` names it in messages and gives the codes of
    // images that carry none.
    void ReadFirmwareText(std::string_view text, const std::string& path);

    // The version of the first image filed under `code`; empty when there is none.
    std::string GetVersion(const std::string& code) const;

    // The code a file name carries ("hub-mc-1.4.2.enfir" gives "mc"): the last piece
    // after a "-" (up to a space) that is not a version; "un" with `defaulted` set when
    // there is none.
    static std::string GetFirmwareCodeFromName(bool& defaulted, const std::string& path);

    // Firmware code to the valid images filed under it, in file order; several images
    // under one code are alternatives for different hardware.
    std::map<std::string, std::vector<std::shared_ptr<FirmwareInstance>>> m_firmware;

private:
    void File(const std::shared_ptr<FirmwareInstance>& image, int completed, const std::string& path);
};

}  // namespace qdrm::firmware_updater
