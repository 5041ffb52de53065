#pragma once
// Which SQLite files the recorder may use: those it marked as its own (application id),
// and unmarked ones that hold nothing but its tables (every file older builds wrote, and
// a new one). Any other file is left exactly as it is.
#include <cstdint>
#include <filesystem>
#include <optional>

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

// True for a file the recorder marked, false for one it may adopt and mark. Throws
// sqlite3pp::database_error, saying why, for a file that is not the recorder's: not a
// database at all, damaged, marked by another program, or holding other tables; and,
// naming the error, for one that could not be read (a full disk, an I/O error). Reads
// only.
bool CheckOwnDatabase(sqlite3pp::database& db, const std::filesystem::path& file);

}  // namespace qdrm::recorderdb
