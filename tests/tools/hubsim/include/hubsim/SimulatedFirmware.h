#pragma once
// Firmware files that the simulated bootloaders take. Real firmware is enciphered for
// the hub; the simulated kind carries its target in the "@" value instead: a magic, the
// firmware code, the hardware it fits (0 for any) and the version that the board runs
// after it has been flashed and checked. The flash CRC is the CRC-32 of the program.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "hubsim/HubModel.h"

namespace qdrm::hubsim {

struct SimulatedImage {
    std::string m_code = "un";
    std::string m_version = "1.0.0";  // at most 12 characters
    std::uint8_t m_hardwareId = 0;
    std::size_t m_size = 3072;        // program bytes, a multiple of 4
    std::size_t m_blockSize = 768;    // bytes per data line, a multiple of 4
    std::uint32_t m_seed = 1;         // chooses the program bytes
    bool m_typed = true;              // the file names the code ("*firmware_type")
};

// One image per board of the model: its main board (the model's form factor, its
// hardware id) and its display or proxy board when it has one, all of `version`. Held in
// one file, they let an update of any of the model's boards find its image.
std::vector<SimulatedImage> SimulatedImagesForModel(const HubModel& model, const std::string& version);
// A version the files carry and the updater reads back: "A.B" or "A.B.C", each number 0
// to 255, not all 0.
bool IsSimulatedVersion(std::string_view version);

// The program bytes of the image.
std::string SimulatedProgram(const SimulatedImage& image);
// The ".enfir" text holding the images in order.
std::string SimulatedFirmwareFile(const std::vector<SimulatedImage>& images);
// The image's "@" value.
std::string SimulatedAtValue(const SimulatedImage& image);
// Reads an "@" value made by SimulatedAtValue; false for any other.
bool ReadSimulatedAtValue(std::string_view at, std::string& code, std::uint8_t& hardwareId, std::string& version);
// CRC-32 as zlib computes it.
std::uint32_t SimulatedCrc(std::string_view bytes);

}  // namespace qdrm::hubsim
