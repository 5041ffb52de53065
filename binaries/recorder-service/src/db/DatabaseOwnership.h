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
// another file. Only its header tells that it is no longer the recorder's: not SQLite's,
// marked as another program's, empty once it held a header, or unmarked once its mark was
// on the disk. Its size and times tell nothing: another program's write-back of the log cut
// short (the sqlite3 program interrupted, killed, or on a full disk) leaves pages written
// that the log's index does not count, and `touch` changes the times alone. Another
// recorder's database, or an unmarked SQLite file over a file whose mark is still in the
// log, copied in place, cannot be told.
// Closing a descriptor drops every lock the process holds on the file: it is closed only
// once no connection holds the file.
class HeldFile {
public:
    // Opens the file at `file`; throws sqlite3pp::database_error when it is not `id`.
    HeldFile(const std::filesystem::path& file, const FileId& id);
    ~HeldFile();
    HeldFile(const HeldFile&) = delete;
    HeldFile& operator=(const HeldFile&) = delete;

    // Empty while its header reads as the recorder's database; otherwise why not, which
    // then holds for this file for good: the log's history is no longer its own. A header
    // that cannot be read tells nothing.
    std::string NotOurs();

private:
    // Reads the header: notes what it showed, and returns why it is not the recorder's.
    std::string Look();

    std::filesystem::path m_file;
    int m_fd = -1;
    // The header on the disk has been seen, and seen marked as the recorder's.
    bool m_seen = false;
    bool m_marked = false;
    std::string m_notOurs;
};

// True for a file the recorder marked, false for one it may adopt and mark. Throws
// sqlite3pp::database_error, saying why, for a file that is not the recorder's: not a
// database at all, damaged, marked by another program, or holding other tables; and,
// naming the error, for one that could not be read (a full disk, an I/O error). Reads
// only.
bool CheckOwnDatabase(sqlite3pp::database& db, const std::filesystem::path& file);

}  // namespace qdrm::recorderdb
