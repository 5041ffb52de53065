#pragma once
// The files at the database's path, looked at without SQLite: SQLite takes a write-ahead
// log and its index that stand beside a file it opens, whoever left them there, so which
// files stand at the path is decided before any connection opens one.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "qdrmrecorder/sqlite/Database.h"

namespace qdrm::recorderdb {

// A file, whatever name it has now.
struct FileId {
    std::uint64_t m_device = 0;
    std::uint64_t m_inode = 0;
    bool operator==(const FileId&) const = default;
};

// A file as it was when it was looked at: changed contents change the stamp.
struct FileStamp {
    FileId m_id;
    std::int64_t m_size = 0;
    std::int64_t m_modified = 0;
    bool operator==(const FileStamp&) const = default;
};

// The files at the database's path that its connections hold open: the file and, once
// it is written through a write-ahead log, the log and the log's index.
struct OpenFiles {
    std::optional<FileId> m_file;
    std::optional<FileId> m_log;
    std::optional<FileId> m_index;
};

// A file found at the path and refused, with why.
struct RefusedFile {
    FileStamp m_stamp;
    std::string m_why;
};

// The file that SQLite opens for `file`: a link at the path followed to its end, also to
// a file yet to be made; `file` itself where no link is. The log and its index are made
// beside that file, not beside the link.
std::filesystem::path Resolved(const std::filesystem::path& file);
std::filesystem::path LogPath(const std::filesystem::path& file);
std::filesystem::path IndexPath(const std::filesystem::path& file);

// The file at `path` (links followed); none when nothing is there.
std::optional<FileId> IdOf(const std::filesystem::path& path);
std::optional<FileStamp> StampOf(const std::filesystem::path& path);

// Removes the file at `path` (at the end of a link there) only when it is `id`.
void RemoveIfSame(const std::filesystem::path& path, const std::optional<FileId>& id);

// A new empty file at `path` (at the end of a link there), made by the recorder alone
// (never one that stands there); throws sqlite3pp::database_error, naming the path and the
// system's reason, otherwise.
FileId CreateEmpty(const std::filesystem::path& path);

// Why a file at the path is not taken: a log beside it that the recorder did not open;
// the path named another file once the file was checked.
std::string NotItsLog(const std::filesystem::path& file);
std::string ChangedMeanwhile(const std::filesystem::path& file);

// A connection to `name` (a path or a URI) that neither writes a write-ahead log back into
// the file nor removes anything beside it when it closes: SQLite would write into whatever
// file stands in the file's place by then. The recorder writes its log back itself, once the
// file's header still reads as its own (HeldFile).
sqlite3pp::database Connect(const std::string& name, int flags, const char* vfs = nullptr);

// A name that opens the file for reading as it lies, without locks and without taking
// anything beside it (SQLite's immutable URI).
std::string AsItLies(const std::filesystem::path& file);

}  // namespace qdrm::recorderdb
