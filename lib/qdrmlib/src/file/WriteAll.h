#pragma once
// Writes every byte to a descriptor, again after an interrupted call; false when a write
// fails. Safe in a signal handler: it calls write() only.
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <string_view>

namespace qdrm::lib {

inline bool WriteAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

}  // namespace qdrm::lib
