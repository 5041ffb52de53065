#pragma once
// Reading a firmware file's whole text from an open descriptor, with the one size cap
// that every reader of firmware files keeps (the updater and the service's store).
#include <cstddef>
#include <string>

namespace qdrm::firmware_updater {

// Firmware files larger than this are refused unread.
inline constexpr std::size_t kMaxFirmwareFileSize = 16u * 1024 * 1024;

// Reads to the end whatever size the file reports, but never past the cap. 0, or the
// error number: EFBIG for a file larger than the cap, else the system's.
int ReadFirmwareFileText(std::string& text, int fd);

}  // namespace qdrm::firmware_updater
