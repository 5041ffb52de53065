#include "LogFrames.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "ReadFully.h"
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
    const ssize_t read = ReadFully(fd, into, size, offset);
    if (read < 0)
        throw sqlite3pp::database_error(log.string() + " could not be read: " + std::strerror(errno), SQLITE_IOERR_READ);
    return static_cast<std::size_t>(read);
}

struct LogDescriptor {
    int fd;
    ~LogDescriptor() {
        if (fd >= 0) ::close(fd);
    }
};

// A log open for reading, its header checked as SQLite checks it.
struct OpenLog {
    LogDescriptor opened{-1};
    // No log at the path, or one without the header SQLite writes with its first frame: it
    // holds nothing SQLite reads.
    bool absent = false;
    unsigned char header[kLogHeaderSize] = {};
    bool bigEndian = false;
    std::size_t pageSize = 0;
    // The checksums carried on from the header.
    std::uint32_t sums[2] = {0, 0};
};

// Opens the log at `log` into `open` and checks its header: empty when SQLite reads it or
// the log is absent, else why not. Throws sqlite3pp::database_error when it cannot be read.
std::string OpenAndCheck(const std::filesystem::path& log, OpenLog& open) {
    open.opened.fd = ::open(log.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (open.opened.fd < 0) {
        open.absent = errno == ENOENT;
        if (open.absent) return {};
        throw sqlite3pp::database_error(log.string() + " could not be read: " + std::strerror(errno),
                                        SQLITE_CANTOPEN);
    }
    const std::size_t headerRead = ReadAt(open.opened.fd, open.header, kLogHeaderSize, 0, log);
    open.absent = headerRead == 0;
    if (open.absent) return {};
    if (headerRead < kLogHeaderSize) return "is cut off in its header";
    const std::uint32_t magic = BigEndian(open.header);
    open.pageSize = BigEndian(open.header + 8);
    if ((magic & ~1u) != kLogMagic || BigEndian(open.header + 4) != kLogVersion || open.pageSize < 512 ||
        open.pageSize > 65536 || (open.pageSize & (open.pageSize - 1)) != 0)
        return "has no write-ahead log's header";
    open.bigEndian = (magic & 1) != 0;
    Checksum(open.header, 24, open.bigEndian, open.sums);
    if (open.sums[0] != BigEndian(open.header + 24) || open.sums[1] != BigEndian(open.header + 28))
        return "has a damaged header";
    return {};
}

// Frames of a log carry its salts.
bool OfThisLog(const OpenLog& open, const unsigned char* frame) {
    return std::memcmp(frame + 8, open.header + 16, 8) == 0;
}

// Calls `visit(number, frame, read)` for each whole frame of the log, from 1, `read` telling
// whether SQLite reads it: only the frames before the first whose salts or checksum do not
// match. Stops where `visit` returns false.
template <typename Visit>
void ForEachFrame(OpenLog& open, const std::filesystem::path& log, Visit visit) {
    std::vector<unsigned char> frame(kFrameHeaderSize + open.pageSize);
    bool read = true;
    for (std::uint64_t number = 1;; ++number) {
        const off_t offset = static_cast<off_t>(kLogHeaderSize + (number - 1) * frame.size());
        if (ReadAt(open.opened.fd, frame.data(), frame.size(), offset, log) < frame.size()) return;
        if (read) {
            Checksum(frame.data(), 8, open.bigEndian, open.sums);
            Checksum(frame.data() + kFrameHeaderSize, open.pageSize, open.bigEndian, open.sums);
            read = OfThisLog(open, frame.data()) && BigEndian(frame.data()) != 0 &&
                   open.sums[0] == BigEndian(frame.data() + 16) && open.sums[1] == BigEndian(frame.data() + 20);
        }
        if (!visit(number, frame.data(), read)) return;
    }
}

}  // namespace

std::string LogDamage(const std::filesystem::path& log, const std::function<bool(std::uint64_t bytes)>& onward) {
    OpenLog open;
    // A log without its header lost whatever its frames held.
    if (std::string header = OpenAndCheck(log, open); !header.empty() || open.absent) return header;
    // The first frame SQLite does not read, and whether a commit of this log follows it.
    std::uint64_t brokenAt = 0;
    std::string damage;
    // A log of gigabytes takes its time: what is read is told as it goes, and the stop heard.
    constexpr std::uint64_t kTellEvery = 1 << 20;
    std::uint64_t untold = kLogHeaderSize;
    bool ended = false;
    ForEachFrame(open, log, [&](std::uint64_t number, const unsigned char* frame, bool read) {
        untold += kFrameHeaderSize + open.pageSize;
        // Told at the first frame too: a stop that came before ends the read at once.
        if (onward && (number == 1 || untold >= kTellEvery)) {
            ended = !onward(std::exchange(untold, 0));
            if (ended) return false;
        }
        if (brokenAt == 0) {
            if (!read) brokenAt = number;
            return true;
        }
        // Frames of this log carry its salts; those of a log before it, which SQLite writes
        // over from the start, do not.
        if (!OfThisLog(open, frame) || BigEndian(frame + 4) == 0) return true;
        damage = "is damaged at frame " + std::to_string(brokenAt) +
                 " (SQLite would drop every commit after it, up to frame " + std::to_string(number) + " at least)";
        return false;
    });
    if (ended)
        throw sqlite3pp::database_error(log.string() + " was not read to its end: the stop came", SQLITE_INTERRUPT);
    if (onward && untold > 0) onward(untold);
    return damage;
}

bool LogHoldsEveryPage(const std::filesystem::path& log) {
    try {
        OpenLog open;
        if (!OpenAndCheck(log, open).empty() || open.absent) return false;
        // The frame in which each page first comes, from 1; and the last commit SQLite reads.
        std::vector<std::uint64_t> firstIn;
        std::uint64_t lastCommit = 0;
        std::uint32_t pagesAtCommit = 0;
        ForEachFrame(open, log, [&](std::uint64_t number, const unsigned char* frame, bool read) {
            if (!read) return false;
            const std::uint32_t page = BigEndian(frame);
            if (page > firstIn.size()) firstIn.resize(page, 0);
            if (firstIn[page - 1] == 0) firstIn[page - 1] = number;
            // A commit gives the database's size in pages.
            if (const std::uint32_t pages = BigEndian(frame + 4); pages != 0) {
                lastCommit = number;
                pagesAtCommit = pages;
            }
            return true;
        });
        if (lastCommit == 0 || pagesAtCommit > firstIn.size()) return false;
        return std::all_of(firstIn.begin(), firstIn.begin() + pagesAtCommit,
                           [&](std::uint64_t first) { return first != 0 && first <= lastCommit; });
    } catch (const sqlite3pp::database_error&) {
        return false;
    }
}

}  // namespace qdrm::recorderdb
