#pragma once
// Which SQLite files the recorder may use: those it marked as its own (application id),
// and unmarked ones that hold nothing but its tables (every file older builds wrote, and
// a new one). Any other file is left exactly as it is.
#include <cstdint>
#include <filesystem>

#include "qdrmrecorder/sqlite/Database.h"

namespace qdrm::recorderdb {

// "QREC"; written, with the schema's version as the user version, when a file is adopted.
inline constexpr std::int32_t kApplicationId = 0x51524543;

// True for a file the recorder marked, false for one it may adopt and mark. Throws
// sqlite3pp::database_error, saying why, for a file that is not the recorder's: not a
// database at all, damaged, marked by another program, or holding other tables; and,
// naming the error, for one that could not be read (a full disk, an I/O error). Reads
// only.
bool CheckOwnDatabase(sqlite3pp::database& db, const std::filesystem::path& file);

}  // namespace qdrm::recorderdb
