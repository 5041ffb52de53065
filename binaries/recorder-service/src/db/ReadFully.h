#pragma once
// A read of a file's bytes at an offset, without SQLite, that goes on past short reads and
// interruptions.
#include <sys/types.h>

#include <cstddef>

namespace qdrm::recorderdb {

// Reads `size` bytes at `offset` of `fd` into `into`: the bytes read, fewer only where the
// file ends; -1, errno set, when the system fails a read.
ssize_t ReadFully(int fd, unsigned char* into, std::size_t size, off_t offset);

}  // namespace qdrm::recorderdb
