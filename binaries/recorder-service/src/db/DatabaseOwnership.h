#pragma once
// Which SQLite files the recorder may use: those it marked as its own (application id),
// and unmarked ones that hold nothing but its tables (every file older builds wrote, and
// a new one). Any other file is left exactly as it is.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "DatabaseFiles.h"
#include "qdrmrecorder/sqlite/Database.h"

namespace qdrm::recorderdb {

// "QREC"; written, with the schema's version as the user version, when a file is adopted.
inline constexpr std::int32_t kApplicationId = 0x51524543;

// What a file's first bytes (SQLite's header) say of it.
struct Header {
    // The file they were read from.
    FileId m_id;
    bool m_empty = false;
    bool m_marked = false;
};

// Reads the header through a descriptor of its own, without SQLite: a connection, even
// one that only reads, would read it through a write-ahead log beside the file. None when
// no file is there. Throws as CheckOwnDatabase does for a file that is no database or is
// marked as another program's, or that cannot be read; and for what is no file.
std::optional<Header> ReadHeader(const std::filesystem::path& file);

// The file the connections hold, through a descriptor of its own, so that it is read as it
// lies on the disk before anything is written back into it, also once its path names
// another file. Its header tells a text file or another program's marked database. Another
// SQLite file copied in place (another recorder's database too) is told by the log's
// index: in a file written through a log only a write-back changes the file, and the
// index counts the frames written back, so a file changed while that count stood still
// (and the log was not begun again) was written by another program.
// Closing a descriptor drops every lock the process holds on the file: it is closed only
// once no connection holds the file.
class HeldFile {
public:
    // Opens the file at `file`; throws sqlite3pp::database_error when it is not `id`.
    HeldFile(const std::filesystem::path& file, const FileId& id);
    ~HeldFile();
    HeldFile(const HeldFile&) = delete;
    HeldFile& operator=(const HeldFile&) = delete;

    // The file as the recorder wrote it: once it writes through its log, and after each
    // write-back.
    void Remember();
    // Empty while its header is a recorder database's (as ReadHeader takes it, and not
    // empty: SQLite wrote the header once the file was written through a log) and, once
    // remembered, no other program put another file's pages in place; otherwise why not.
    std::string NotOurs();
    // The recorder's own write-back changes the file before the log's index counts it:
    // meanwhile a change tells nothing.
    void WritingBack(bool writing) { m_writingBack = writing; }

private:
    // The file's size and time of change, and its log's salts and the frames written back
    // from it, as the log's index gives them.
    struct Written {
        std::int64_t m_size = -1;
        std::int64_t m_modified = 0;
        bool m_indexRead = false;
        std::uint64_t m_salts = 0;
        std::uint32_t m_writtenBack = 0;
    };
    // As the file lies now; none when it cannot be read.
    std::optional<Written> Now() const;
    void OpenIndex();
    // Whether another program is writing the log back into the file.
    bool CheckpointUnderWay() const;

    std::filesystem::path m_file;
    int m_fd = -1;
    // The log's index.
    int m_indexFd = -1;
    std::optional<Written> m_written;
    std::string m_overwritten;
    bool m_writingBack = false;
};

// True for a file the recorder marked, false for one it may adopt and mark. Throws
// sqlite3pp::database_error, saying why, for a file that is not the recorder's: not a
// database at all, damaged, marked by another program, or holding other tables; and,
// naming the error, for one that could not be read (a full disk, an I/O error). Reads
// only.
bool CheckOwnDatabase(sqlite3pp::database& db, const std::filesystem::path& file);

}  // namespace qdrm::recorderdb
