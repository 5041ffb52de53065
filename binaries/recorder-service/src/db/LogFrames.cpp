#include "LogFrames.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

#include "qdrmrecorder/sqlite/Database.h"

namespace qdrm::recorderdb {

namespace {

// SQLite's log: a header of 32 bytes, then frames of a header of 24 bytes and a page.
constexpr std::size_t kLogHeaderSize = 32;
constexpr std::size_t kFrameHeaderSize = 24;
// The magic number; its lowest bit says the checksums read their words big-endian.
constexpr std::uint32_t kLogMagic = 0x377f0682;
constexpr std::uint32_t kLogVersion = 3007000;

std::uint32_t BigEndian(const unsigned char* at) {
    return static_cast<std::uint32_t>(at[0]) << 24 | static_cast<std::uint32_t>(at[1]) << 16 |
           static_cast<std::uint32_t>(at[2]) << 8 | at[3];
}

std::uint32_t LittleEndian(const unsigned char* at) {
    return static_cast<std::uint32_t>(at[3]) << 24 | static_cast<std::uint32_t>(at[2]) << 16 |
           static_cast<std::uint32_t>(at[1]) << 8 | at[0];
}

// SQLite's checksum of `size` bytes (a multiple of 8), carried on from `sums`.
void Checksum(const unsigned char* bytes, std::size_t size, bool bigEndian, std::uint32_t sums[2]) {
    for (std::size_t at = 0; at + 8 <= size; at += 8) {
        const std::uint32_t first = bigEndian ? BigEndian(bytes + at) : LittleEndian(bytes + at);
        const std::uint32_t second = bigEndian ? BigEndian(bytes + at + 4) : LittleEndian(bytes + at + 4);
        sums[0] += first + sums[1];
        sums[1] += second + sums[0];
    }
}

// Reads `size` bytes at `offset`; fewer only at the end of the file.
std::size_t ReadAt(int fd, unsigned char* into, std::size_t size, off_t offset, const std::filesystem::path& log) {
    std::size_t read = 0;
    while (read < size) {
        const ssize_t got = ::pread(fd, into + read, size - read, offset + static_cast<off_t>(read));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0)
            throw sqlite3pp::database_error(log.string() + " could not be read: " + std::strerror(errno),
                                            SQLITE_IOERR_READ);
        if (got == 0) break;
        read += static_cast<std::size_t>(got);
    }
    return read;
}

struct LogDescriptor {
    int fd;
    ~LogDescriptor() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

std::string LogDamage(const std::filesystem::path& log) {
    const LogDescriptor opened{::open(log.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK)};
    if (opened.fd < 0) {
        if (errno == ENOENT) return {};
        throw sqlite3pp::database_error(log.string() + " could not be read: " + std::strerror(errno),
                                        SQLITE_CANTOPEN);
    }
    unsigned char header[kLogHeaderSize];
    const std::size_t headerRead = ReadAt(opened.fd, header, kLogHeaderSize, 0, log);
    // SQLite writes the header with the first frame of a log: a log of bytes without it lost
    // whatever its frames held.
    if (headerRead == 0) return {};
    if (headerRead < kLogHeaderSize) return "is cut off in its header";
    const std::uint32_t magic = BigEndian(header);
    const std::uint32_t pageSize = BigEndian(header + 8);
    if ((magic & ~1u) != kLogMagic || BigEndian(header + 4) != kLogVersion || pageSize < 512 || pageSize > 65536 ||
        (pageSize & (pageSize - 1)) != 0)
        return "has no write-ahead log's header";
    const bool bigEndian = (magic & 1) != 0;
    std::uint32_t sums[2] = {0, 0};
    Checksum(header, 24, bigEndian, sums);
    if (sums[0] != BigEndian(header + 24) || sums[1] != BigEndian(header + 28)) return "has a damaged header";

    // The first frame SQLite does not read, and whether a commit of this log follows it.
    std::vector<unsigned char> frame(kFrameHeaderSize + pageSize);
    std::uint64_t brokenAt = 0;
    for (std::uint64_t number = 1;; ++number) {
        const off_t offset = static_cast<off_t>(kLogHeaderSize + (number - 1) * frame.size());
        if (ReadAt(opened.fd, frame.data(), frame.size(), offset, log) < frame.size()) return {};
        // Frames of this log carry its salts; those of a log before it, which SQLite writes
        // over from the start, do not.
        const bool ofThisLog = std::memcmp(frame.data() + 8, header + 16, 8) == 0;
        const bool commit = BigEndian(frame.data() + 4) != 0;
        if (brokenAt == 0) {
            Checksum(frame.data(), 8, bigEndian, sums);
            Checksum(frame.data() + kFrameHeaderSize, pageSize, bigEndian, sums);
            const bool read = ofThisLog && BigEndian(frame.data()) != 0 && sums[0] == BigEndian(frame.data() + 16) &&
                              sums[1] == BigEndian(frame.data() + 20);
            if (!read) brokenAt = number;
        } else if (ofThisLog && commit) {
            return "is damaged at frame " + std::to_string(brokenAt) +
                   " (SQLite would drop every commit after it, up to frame " + std::to_string(number) + " at least)";
        }
    }
}

}  // namespace qdrm::recorderdb

namespace qdrm::recorderdb {

bool LogHoldsEveryPage(const std::filesystem::path& log) {
    const LogDescriptor opened{::open(log.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK)};
    if (opened.fd < 0) return false;
    try {
        unsigned char header[kLogHeaderSize];
        if (ReadAt(opened.fd, header, kLogHeaderSize, 0, log) < kLogHeaderSize) return false;
        const std::uint32_t magic = BigEndian(header);
        const std::size_t pageSize = BigEndian(header + 8);
        if ((magic & ~1u) != kLogMagic || pageSize < 512 || pageSize > 65536) return false;
        const bool bigEndian = (magic & 1) != 0;
        std::uint32_t sums[2] = {0, 0};
        Checksum(header, 24, bigEndian, sums);
        if (sums[0] != BigEndian(header + 24) || sums[1] != BigEndian(header + 28)) return false;
        std::vector<unsigned char> frame(kFrameHeaderSize + pageSize);
        // The frame in which each page first comes, from 1; and the last commit SQLite reads.
        std::vector<std::uint64_t> firstIn;
        std::uint64_t lastCommit = 0;
        std::uint32_t pagesAtCommit = 0;
        for (std::uint64_t number = 1;; ++number) {
            const off_t offset = static_cast<off_t>(kLogHeaderSize + (number - 1) * frame.size());
            if (ReadAt(opened.fd, frame.data(), frame.size(), offset, log) < frame.size()) break;
            Checksum(frame.data(), 8, bigEndian, sums);
            Checksum(frame.data() + kFrameHeaderSize, pageSize, bigEndian, sums);
            const std::uint32_t page = BigEndian(frame.data());
            if (std::memcmp(frame.data() + 8, header + 16, 8) != 0 || page == 0 ||
                sums[0] != BigEndian(frame.data() + 16) || sums[1] != BigEndian(frame.data() + 20))
                break;
            if (page > firstIn.size()) firstIn.resize(page, 0);
            if (firstIn[page - 1] == 0) firstIn[page - 1] = number;
            // A commit gives the database's size in pages.
            if (const std::uint32_t pages = BigEndian(frame.data() + 4); pages != 0) {
                lastCommit = number;
                pagesAtCommit = pages;
            }
        }
        if (lastCommit == 0 || pagesAtCommit > firstIn.size()) return false;
        return std::all_of(firstIn.begin(), firstIn.begin() + pagesAtCommit,
                           [&](std::uint64_t first) { return first != 0 && first <= lastCommit; });
    } catch (const sqlite3pp::database_error&) {
        return false;
    }
}

}  // namespace qdrm::recorderdb
