/*
 * Turns the text of a firmware file into images sorted by firmware code. The file is read whole
 * and cut into lines, which build up one FirmwareInstance at a time; once an image is complete it
 * is filed and a fresh one begins. Images under one code must agree on their encoded version, so
 * the first can speak for all. An image that names no code gets one from the file's name or, as
 * second image, may become "db".
 */
#include "firmware_updater/FirmwareClass.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "firmware_updater/FirmwareException.h"
#include "firmware_updater/FirmwareFileRead.h"
#include "firmware_updater/FirmwareVersion.h"

namespace qdrm::firmware_updater {

namespace {

// Second images without a code of their own, at most this version and under this many
// blocks, are display-board firmware.
constexpr std::string_view kLastSmallDisplayVersion = "0.26";
constexpr std::size_t kDisplayBlockLimit = 20;

// Also takes the '\r' of CRLF files, which would otherwise spoil the exact length and hex checks
// on tags and blocks.
void StripTrailingWhiteSpace(std::string& line) {
    const std::size_t end = line.find_last_not_of(" \t\r\n\v\f");
    line.erase(end == std::string::npos ? 0 : end + 1);
}

// Closes the file however the read ends.
class Descriptor {
public:
    explicit Descriptor(int fd) : m_fd(fd) {}
    ~Descriptor() {
        if (m_fd >= 0) ::close(m_fd);
    }
    // A copy would close the same descriptor number twice.
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return m_fd; }

private:
    int m_fd;
};

}  // namespace

void FirmwareClass::ReadFirmwareFile(const std::string& path) {
    const Descriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (file.get() < 0) throw firmware_exception("Error opening %s : %s", path.c_str(), std::strerror(errno));
    std::string text;
    if (const int error = ReadFirmwareFileText(text, file.get()); error != 0)
        throw firmware_exception("Error reading from %s : %s", path.c_str(), std::strerror(error));
    ReadFirmwareText(text, path);
}

// Blank lines count too, so that error messages give the file's real line numbers. A last line
// without '\n' is still processed: `stop` becomes the text's size and `start` moves past it.
void FirmwareClass::ReadFirmwareText(std::string_view text, const std::string& path) {
    auto image = std::make_shared<FirmwareInstance>();
    int lineNumber = 0;
    int completed = 0;
    std::string line;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find('\n', start);
        const std::size_t stop = end == std::string_view::npos ? text.size() : end;
        line.assign(text.substr(start, stop - start));
        start = stop + 1;
        StripTrailingWhiteSpace(line);
        image->ProcessLine(line, path, ++lineNumber);
        if (!image->m_loadingData->complete) continue;
        ++completed;
        if (image->m_valid) File(image, completed, path);
        // Nothing carries over: the next image must bring its own version, ktvect, "@" value and
        // blocks.
        image = std::make_shared<FirmwareInstance>();
    }
    // An image that never reached its "*flash_crc" is dropped.
}

void FirmwareClass::File(const std::shared_ptr<FirmwareInstance>& image, int completed, const std::string& path) {
    std::string code = image->m_firmwareCode;
    if (code.empty()) {
        bool defaulted = false;
        code = GetFirmwareCodeFromName(defaulted, path);
        // Version 0.26 encodes to 26<<8 = 6656 and still counts as old with 19 blocks; 0.26.1
        // gives 6657 and does not.
        const bool smallOldImage =
            EncodeFirmwareVersion(image->m_firmwareVersion) <= EncodeFirmwareVersion(kLastSmallDisplayVersion) &&
            image->m_blocks.size() < kDisplayBlockLimit;
        if (completed == 2 && (smallOldImage || defaulted)) code = "db";
    }
    auto& filed = m_firmware[code];
    // "1.4" and "1.4.0" encode alike and may stand together.
    if (!filed.empty() &&
        EncodeFirmwareVersion(filed.front()->m_firmwareVersion) != EncodeFirmwareVersion(image->m_firmwareVersion))
        throw firmware_exception("File has mismatched versions for '%s'", code.c_str());
    filed.push_back(image);
}

std::string FirmwareClass::GetVersion(const std::string& code) const {
    const auto found = m_firmware.find(code);
    if (found == m_firmware.end() || found->second.empty()) return {};
    return found->second.front()->m_firmwareVersion;
}

// Searches the dash-separated pieces from the right: "fw-db-1.4.2.bin" loses its extension, then
// "1.4.2" as a version, and gives "db". `defaulted` is set only when no piece fits, so the caller
// must start it as false.
std::string FirmwareClass::GetFirmwareCodeFromName(bool& defaulted, const std::string& path) {
    std::string name = std::filesystem::path(path).stem().string();
    while (true) {
        const std::size_t dash = name.rfind('-');
        if (dash == std::string::npos) {
            defaulted = true;
            return "un";
        }
        std::string piece = name.substr(dash + 1);
        // Drops what follows a space, so "db (1)" gives "db".
        piece = piece.substr(0, piece.find(' '));
        // A version ("1.4.2") or a piece too short for a code: look further left.
        if (std::atoi(piece.c_str()) != 0 || piece.size() < 2) {
            name.erase(dash);
            continue;
        }
        return piece;
    }
}

}  // namespace qdrm::firmware_updater
