#pragma once
// One firmware image of a ".enfir" file, as the reader builds it line by line. The
// program data stays enciphered: the reader only checks its hexadecimal.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "firmware_updater/FirmwareText.h"

namespace qdrm::firmware_updater {

// The tag texts of the image being read, as written in the file.
struct FirmwareInstanceLoadingData {
    std::string atText;
    std::string ktvectText;
    std::string flashCrcText;
    // Set once "*flash_crc" has been accepted: the image has ended.
    bool complete = false;
};

class FirmwareInstance {
public:
    FirmwareInstance() : m_loadingData(std::make_shared<FirmwareInstanceLoadingData>()) {}

    // One line, its trailing white space removed; `lineNumber` counts from 1. Each step
    // throws firmware_exception with the file's path and the line number.
    void ProcessLine(const std::string& line, const std::string& path, int lineNumber);
    void ProcessFileFormatControlsForEnfir1(const std::string& tag, const std::string& value, const std::string& path,
                                            int lineNumber);
    void ProcessFileFormatBodyForEnfir1(const std::string& line, const std::string& path, int lineNumber);
    // Sets m_valid, or throws naming what the image lacks.
    void Validate(const std::string& path);

    bool m_valid = false;
    // One decoded program data block per data line, in file order; each one a packet
    // payload the bootloader takes (PcpPayloadSize.h), else the line is refused.
    std::vector<ByteString> m_blocks;
    ByteString m_flashCrc;
    ByteString m_atValue;
    ByteString m_ktvect;
    // "mc", "db", "un", "ps" ...: the key under which the image is filed.
    std::string m_firmwareCode;
    std::uint16_t m_firmwareType = 0;
    std::string m_firmwareVersion;
    // 0 until a "*format" line; 1 for "enfir1", 2 for "enfir2".
    int m_format = 0;
    std::shared_ptr<FirmwareInstanceLoadingData> m_loadingData;
};

}  // namespace qdrm::firmware_updater
