/*
 * Makes firmware images for the simulated boards and writes them as a text file that a flashing
 * client can read. Each image has a program of repeatable pseudo-random bytes and an at-value, a
 * fixed-size header naming the board code, hardware and version. The bootloader reads that same
 * header back to decide whether an image fits and which version runs after the flash. The CRC
 * defined here serves the file, the packets and the check of the written image, so all three
 * agree.
 */
#include "hubsim/SimulatedFirmware.h"

#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <random>

namespace qdrm::hubsim {

namespace {

constexpr std::string_view kMagic = "QSIM";
constexpr std::size_t kCodeField = 4;
constexpr std::size_t kVersionField = 12;
// 4 + 4 + 4 + 12 = 24 bytes; the third group is the hardware byte and three zero bytes.
constexpr std::size_t kAtValueSize = 4 + kCodeField + 4 + kVersionField;

std::string Hex(std::string_view bytes) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string text;
    text.reserve(bytes.size() * 2);
    for (const char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        text += kDigits[byte >> 4];
        text += kDigits[byte & 0x0F];
    }
    return text;
}

// Cuts text that is too long and pads short text with zero bytes: "db" in a field of 4 becomes
// 'd', 'b', 0, 0.
std::string Field(std::string_view text, std::size_t size) {
    std::string field(text.substr(0, size));
    field.resize(size, '\0');
    return field;
}

// A field filled to its end has no zero byte and is returned whole.
std::string Trimmed(std::string_view field) { return std::string(field.substr(0, field.find('\0'))); }

}  // namespace

std::vector<SimulatedImage> SimulatedImagesForModel(const HubModel& model, const std::string& version) {
    const auto image = [&](const std::string& code, std::uint8_t hardware) {
        SimulatedImage made;
        made.m_code = code;
        made.m_version = version;
        made.m_hardwareId = hardware;
        // The code must not be empty, as its second character is read too. Only the length of the
        // version counts: "db" with "1.2.3" gives 100 * 131 + 98 + 5 = 13203, the same as with
        // "1.2.4".
        made.m_seed = static_cast<std::uint32_t>(code[0] * 131 + code[1] + version.size());
        return made;
    };
    std::vector<SimulatedImage> images{image(model.m_formFactor, static_cast<std::uint8_t>(model.m_hardwareId & 0xFF))};
    if (model.m_displayBoard) images.push_back(image("db", 0));
    if (model.m_proxyBoard) images.push_back(image("mc", 0));
    return images;
}

bool IsSimulatedVersion(std::string_view version) {
    int numbers = 0;
    bool nonZero = false;
    // Running up to and including the end makes a trailing dot yield an empty number, so "1.2." is
    // refused.
    for (std::size_t at = 0; at <= version.size(); ++numbers) {
        const std::size_t dot = std::min(version.find('.', at), version.size());
        const std::string_view number = version.substr(at, dot - at);
        // Limits the text to one to three digits, so the conversion below cannot throw.
        if (number.empty() || number.size() > 3 || number.find_first_not_of("0123456789") != std::string_view::npos)
            return false;
        const int value = std::stoi(std::string(number));
        if (value > 255) return false;
        nonZero = nonZero || value != 0;
        at = dot + 1;
    }
    return (numbers == 2 || numbers == 3) && nonZero;
}

std::uint32_t SimulatedCrc(std::string_view bytes) {
    return static_cast<std::uint32_t>(
        ::crc32(::crc32(0L, Z_NULL, 0), reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())));
}

std::string SimulatedProgram(const SimulatedImage& image) {
    // The standard fixes this generator's output, so a seed gives the same program on every
    // platform and the CRC can be reproduced.
    std::mt19937 random(image.m_seed);
    std::string program(image.m_size, '\0');
    for (char& c : program) c = static_cast<char>(random());
    return program;
}

std::string SimulatedAtValue(const SimulatedImage& image) {
    std::string at(kMagic);
    at += Field(image.m_code, kCodeField);
    at += static_cast<char>(image.m_hardwareId);
    at += std::string(3, '\0');
    at += Field(image.m_version, kVersionField);
    return at;
}

bool ReadSimulatedAtValue(std::string_view at, std::string& code, std::uint8_t& hardwareId, std::string& version) {
    // The exact size makes the fixed offsets below valid, and the outputs are left alone when the
    // value is refused.
    if (at.size() != kAtValueSize || !at.starts_with(kMagic)) return false;
    code = Trimmed(at.substr(4, kCodeField));
    hardwareId = static_cast<std::uint8_t>(at[4 + kCodeField]);
    version = Trimmed(at.substr(4 + kCodeField + 4, kVersionField));
    return true;
}

std::string SimulatedFirmwareFile(const std::vector<SimulatedImage>& images) {
    std::string text;
    for (const SimulatedImage& image : images) {
        const std::string program = SimulatedProgram(image);
        text += "*format enfir1\n*firmware_version " + image.m_version + "\n";
        if (image.m_typed) text += "*firmware_type " + image.m_code + "\n";
        text += "*ktvect 5A5A5A5A\n@" + Hex(SimulatedAtValue(image)) + "\n";
        // The block size must not be 0, or the loop would never advance. The last line is shorter
        // when the program is no multiple of it.
        for (std::size_t at = 0; at < program.size(); at += image.m_blockSize)
            text += Hex(std::string_view(program).substr(at, image.m_blockSize)) + "\n";
        char crc[32];
        std::snprintf(crc, sizeof crc, "*flash_crc %08X\n", SimulatedCrc(program));
        text += crc;
    }
    return text;
}

}  // namespace qdrm::hubsim
