// Firmware file text: any bytes are read or refused with a firmware exception, and every
// image that gets filed is complete, agrees in version with the others of its code, and
// holds only blocks that a bootloader packet carries.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "firmware_updater/FirmwareClass.h"
#include "firmware_updater/FirmwareException.h"
#include "firmware_updater/FirmwareFilesClass.h"
#include "firmware_updater/FirmwareVersion.h"
#include "firmware_updater/PcpPayloadSize.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace qdrm::firmware_updater;
    auto file = std::make_shared<FirmwareClass>();
    try {
        file->ReadFirmwareText(std::string_view(reinterpret_cast<const char*>(data), size), "/fw/hub-mc-1.2.enfir");
    } catch (const firmware_exception&) {
    }
    for (const auto& [code, images] : file->m_firmware) {
        if (images.empty()) __builtin_trap();
        const std::uint32_t version = EncodeFirmwareVersion(images.front()->m_firmwareVersion);
        for (const auto& image : images) {
            if (!image->m_valid || image->m_blocks.empty() || image->m_flashCrc.size() != 4 ||
                image->m_ktvect.size() != 4 || image->m_atValue.empty() || version == 0 ||
                EncodeFirmwareVersion(image->m_firmwareVersion) != version)
                __builtin_trap();
            for (const auto& block : image->m_blocks)
                if (block.empty() || !IsValidPcpPayloadSize(block.size())) __builtin_trap();
        }
        if (file->GetVersion(code) != images.front()->m_firmwareVersion) __builtin_trap();
    }
    FirmwareFilesClass files;
    files.m_files["/fw/hub-mc-1.2.enfir"] = file;
    for (const auto& [code, images] : file->m_firmware)
        if (files.GetFirmwareFromCode(code, "") != file) __builtin_trap();
    return 0;
}
