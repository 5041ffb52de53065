/*
 * Reads an open descriptor to its end within a size limit, returning 0 or an errno value; the
 * descriptor stays the caller's to close.
 */
#include "firmware_updater/FirmwareFileRead.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace qdrm::firmware_updater {

int ReadFirmwareFileText(std::string& text, int fd) {
    text.clear();
    struct stat status {};
    if (::fstat(fd, &status) == 0 && status.st_size > static_cast<off_t>(kMaxFirmwareFileSize)) return EFBIG;
    char buffer[65536];
    while (true) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n == 0) return 0;
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        // Checked again while reading, because a file can grow after fstat and a pipe reports no
        // useful size.
        if (text.size() + static_cast<std::size_t>(n) > kMaxFirmwareFileSize) {
            text.clear();
            return EFBIG;
        }
        text.append(buffer, static_cast<std::size_t>(n));
    }
}

}  // namespace qdrm::firmware_updater
