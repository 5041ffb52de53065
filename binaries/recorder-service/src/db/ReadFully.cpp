/*
 * Repeats pread until the buffer is full, the file ends or a read fails.
 */
#include "ReadFully.h"

#include <unistd.h>

#include <cerrno>

namespace qdrm::recorderdb {

ssize_t ReadFully(int fd, unsigned char* into, std::size_t size, off_t offset) {
    std::size_t read = 0;
    while (read < size) {
        // After 20 of 32 bytes, the next call asks for 12 at offset + 20.
        const ssize_t got = ::pread(fd, into + read, size - read, offset + static_cast<off_t>(read));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return -1;
        if (got == 0) break;
        read += static_cast<std::size_t>(got);
    }
    return static_cast<ssize_t>(read);
}

}  // namespace qdrm::recorderdb
