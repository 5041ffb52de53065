/*
 * Parses one firmware image line by line: "*" lines are tags, an "@" line holds the "@" value, and
 * other non-empty lines are program blocks in hex. Apart from "*format", lines count only while
 * the format is 1. The "*flash_crc" tag ends the image and triggers its validation at once, so
 * everything else must come before it. Any error is thrown as a firmware_exception and ends the
 * reading of the file.
 */
#include "firmware_updater/FirmwareInstance.h"

#include <cstdio>
#include <utility>

#include "firmware_updater/FirmwareException.h"
#include "firmware_updater/FirmwareVersion.h"
#include "firmware_updater/PcpPayloadSize.h"

namespace qdrm::firmware_updater {

namespace {

// A tag value of exactly eight hex digits (four bytes).
void DecodeFourByteTag(ByteString& out, std::string& text, const std::string& value, const char* tagName,
                       const std::string& path, int lineNumber) {
    // The text is kept beside the bytes because Validate recognises a missing tag by its empty
    // text.
    text = value;
    if (value.size() != 8)
        throw firmware_exception("Invalid firmware file %s(%d) : File has an invalid %s tag", path.c_str(), lineNumber,
                                 tagName);
    out = decodehex(value);
    // decodehex reads a stray character as 0: "12G4" decodes to 12 04, which re-encodes as "1204"
    // and differs. Lower-case digits are refused the same way.
    if (encodehex(out) != value)
        throw firmware_exception("Invalid firmware file %s(%d) : File is corrupt (non-hex digit found)", path.c_str(),
                                 lineNumber);
}

// Hex of any even length; the re-encoding must give back the text exactly.
ByteString DecodeHexLine(const std::string& text, const std::string& path, int lineNumber) {
    // Tested first, since decodehex returns nothing for odd text and the comparison below would
    // then blame a non-hex digit.
    if (text.size() % 2 != 0)
        throw firmware_exception("Invalid firmware file %s(%d) : File is corrupt (odd number of digits)", path.c_str(),
                                 lineNumber);
    ByteString bytes = decodehex(text);
    if (encodehex(bytes) != text)
        throw firmware_exception("Invalid firmware file %s(%d) : File is corrupt (non-hex digit found)", path.c_str(),
                                 lineNumber);
    return bytes;
}

}  // namespace

void FirmwareInstance::ProcessLine(const std::string& line, const std::string& path, int lineNumber) {
    if (startsWith(line, "*")) {
        // Never empty here, as the line starts with "*", so front() is valid.
        const std::vector<std::string> words = split(line, ' ');
        const std::string& tag = words.front();
        // Exactly one space must precede the value: two would make words[1] empty.
        const std::string value = words.size() > 1 ? words[1] : std::string();
        if (tag == "*format") {
            if (value == "enfir1") {
                m_format = 1;
                return;
            }
            // Another format: nothing of this image is read.
            m_valid = false;
            // Neither 0 nor 2 lets later lines through, so the image cannot complete unless a
            // "*format enfir1" follows.
            m_format = 0;
            for (const std::string& word : words)
                if (word == "enfir2") m_format = 2;
            return;
        }
        if (m_format == 1) ProcessFileFormatControlsForEnfir1(tag, value, path, lineNumber);
        return;
    }
    if (m_format == 1) ProcessFileFormatBodyForEnfir1(line, path, lineNumber);
}

void FirmwareInstance::ProcessFileFormatControlsForEnfir1(const std::string& tag, const std::string& value,
                                                          const std::string& path, int lineNumber) {
    if (tag == "*firmware_version") {
        m_firmwareVersion = value;
    } else if (tag == "*firmware_type") {
        // The whole value is the code unless it has the form hex-name: "1F-db" gives type 0x1F and
        // code "db", while "x-db" stays whole with type 0.
        m_firmwareCode = value;
        m_firmwareType = 0;
        if (value.find('-') != std::string::npos) {
            unsigned int number = 0;
            char name[25] = {};
            // At most 24 characters fit `name` with its terminator.
            if (std::sscanf(value.c_str(), "%x-%24s", &number, name) == 2) {
                m_firmwareCode = name;
                m_firmwareType = static_cast<std::uint16_t>(number & 0xFFFF);
            }
        }
    } else if (tag == "*ktvect") {
        DecodeFourByteTag(m_ktvect, m_loadingData->ktvectText, value, "ktvect", path, lineNumber);
    } else if (tag == "*flash_crc") {
        DecodeFourByteTag(m_flashCrc, m_loadingData->flashCrcText, value, "flash_crc", path, lineNumber);
        // Tells ReadFirmwareText to file this image and start the next one.
        m_loadingData->complete = true;
        Validate(path);
    }
}

void FirmwareInstance::ProcessFileFormatBodyForEnfir1(const std::string& line, const std::string& path,
                                                      int lineNumber) {
    if (line.empty()) return;
    if (line[0] == '@') {
        m_loadingData->atText = line.substr(1);
        // A later "@" line replaces an earlier one; a bare "@" decodes to nothing and is caught by
        // Validate as missing.
        m_atValue = DecodeHexLine(m_loadingData->atText, path, lineNumber);
        return;
    }
    // One line is one block, kept in file order. 1536 digits make the largest block, 768 bytes;
    // 1544 digits (772 bytes) are refused.
    ByteString block = DecodeHexLine(line, path, lineNumber);
    // Refused here rather than at the first write, which comes after the erase.
    if (!IsValidPcpPayloadSize(block.size()))
        throw firmware_exception(
            "Invalid firmware file %s(%d) : Program data block of %zu bytes (the bootloader takes blocks of at most "
            "%zu bytes, a multiple of 4)",
            path.c_str(), lineNumber, block.size(), kMaxPcpPayload);
    m_blocks.push_back(std::move(block));
}

// Reports the first thing missing. A version that encodes to 0, such as "0.0" or "1", counts as
// missing too.
void FirmwareInstance::Validate(const std::string& path) {
    const char* missing = nullptr;
    if (m_blocks.empty()) missing = "File is missing program data";
    else if (m_loadingData->flashCrcText.empty()) missing = "File is missing a flash crc";
    else if (m_loadingData->atText.empty()) missing = "File is missing @ tag";
    else if (m_loadingData->ktvectText.empty()) missing = "File is missing a ktvect";
    else if (EncodeFirmwareVersion(m_firmwareVersion) == 0) missing = "File is missing a firmware version string";
    if (missing != nullptr) throw firmware_exception("Invalid firmware file %s : %s", path.c_str(), missing);
    m_valid = true;
}

}  // namespace qdrm::firmware_updater
