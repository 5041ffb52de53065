#include "IndexLock.h"

#include <fcntl.h>
#include <unistd.h>

namespace qdrm::recorderdb {

bool IndexSetUpByAnother(const std::filesystem::path& index) {
    const int fd = ::open(index.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    // No index: nobody sets one up yet.
    if (fd < 0) return false;
    struct flock lock {};
    lock.l_type = F_RDLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = 128;
    lock.l_len = 1;
    // Only an exclusive lock keeps a reader's shared one from it; a failed look says nothing.
    const bool held = ::fcntl(fd, F_GETLK, &lock) == 0 && lock.l_type == F_WRLCK;
    ::close(fd);
    return held;
}

}  // namespace qdrm::recorderdb
