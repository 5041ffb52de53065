// The files at the database's path while the recorder runs: the file, its write-ahead log
// and the log's index are compared with the ones the connections hold before every write
// and at the health route; when another program removed or replaced one, the history the
// connections hold is written back and the path is made the recorder's own again, and
// nothing that is not the recorder's is taken or written.
#include <sqlite3.h>

#include <system_error>

#include "DatabaseFiles.h"
#include "DayCounts.h"
#include "WholeFileCheck.h"
#include "qdrmlib/Log.h"
#include "qdrmrecorder/db/RecorderDB.h"

namespace qdrm {

namespace rd = recorderdb;

std::string RecorderDB::FileChange() {
    std::lock_guard status(m_statusMutex);
    if (!m_fileKnown) return {};
    const auto changed = [](const char* what, const std::filesystem::path& path,
                            const std::optional<rd::FileId>& open) -> std::string {
        const std::optional<rd::FileId> at = rd::IdOf(path);
        if (at == open) return {};
        if (!open) return std::string(what) + " " + path.string() + " that the recorder did not open stands beside it";
        return std::string(what) + " " + path.string() + (at ? " was replaced" : " was removed") +
               " while the recorder had it open";
    };
    if (std::string change = changed("The database file", m_file, m_open->m_file); !change.empty()) return change;
    // Unless the connections write through a log, none may stand beside the file: SQLite
    // takes a log beside a file it reads.
    if (std::string change = changed("The write-ahead log", rd::LogPath(m_file), m_open->m_log); !change.empty())
        return change;
    if (!m_open->m_log) return {};
    return changed("The write-ahead log's index", rd::IndexPath(m_file), m_open->m_index);
}

bool RecorderDB::OpenFileAtPath() {
    std::lock_guard status(m_statusMutex);
    return !m_fileKnown || rd::IdOf(m_file) == m_open->m_file;
}

bool RecorderDB::EnsureFile() {
    WriteLock lock(*this);
    std::string change = FileChange();
    if (change.empty() && m_db) return true;
    if (change.empty()) change = "The database file " + m_file.string() + " was not open";
    std::string kept;
    try {
        kept = TakeFileAtPath();
    } catch (const sqlite3pp::database_error& e) {
        // Nothing is written until the path names a file that can be: tried again before
        // the next write.
        m_fileFault.Occurred("%s; opening it again failed: %s", change.c_str(), e.what());
        std::lock_guard status(m_statusMutex);
        m_fileFailure = e.what();
        return false;
    }
    {
        // The counts of the file before may not be this one's.
        std::lock_guard counts(m_dayCountsMutex);
        m_dayCounts->ForgetAll();
    }
    m_fileFault.Occurred("%s; it is open again%s", change.c_str(), kept.c_str());
    m_fileFault.Cleared();
    return true;
}

std::string RecorderDB::TakeFileAtPath() {
    // Its connection holds the file open as the others do.
    const bool checkOwed = m_wholeCheck->Stop();
    // The latest commits live in a log no longer at the path; a file moved aside gets them.
    if (m_db) WriteBack();
    rd::OpenFiles open;
    {
        std::lock_guard status(m_statusMutex);
        open = *m_open;
    }
    // After the write-back the recorder's own log and index hold nothing the file lacks;
    // at the path, any file opened there would take them.
    rd::RemoveIfSame(rd::LogPath(m_file), open.m_log);
    rd::RemoveIfSame(rd::IndexPath(m_file), open.m_index);
    if (rd::IdOf(rd::LogPath(m_file))) throw sqlite3pp::database_error(rd::NotItsLog(m_file), SQLITE_CANTOPEN);
    const std::optional<rd::FileStamp> at = rd::StampOf(m_file);
    if (!at && m_db) {
        // Removed: the history the connections still hold goes into a new file at the path.
        const rd::FileId made = CopyHistory();
        ConfigureDB(m_file, Taking::Own, &made);
        return ", with the history it held";
    }
    if (at && at->m_id == open.m_file) {
        // The same file, its log or index removed or replaced: every connection opens it
        // again, so that later commits go to a log at the path. One that stayed open would
        // keep the old index, which a new log does not match.
        CloseConnections();
        ConfigureDB(m_file, Taking::Own, &at->m_id, checkOwed);
        return ", with the history its log held";
    }
    // Another file: read once, and again only once it changed.
    if (at && m_refused && m_refused->m_stamp == *at) throw sqlite3pp::database_error(m_refused->m_why, SQLITE_NOTADB);
    try {
        ConfigureDB(m_file, Taking::Found, nullptr);
    } catch (const sqlite3pp::database_error& e) {
        const int kind = e.Code() & 0xff;
        if (at && (kind == SQLITE_NOTADB || kind == SQLITE_CORRUPT))
            m_refused = std::make_unique<rd::RefusedFile>(rd::RefusedFile{*at, e.what()});
        throw;
    }
    m_refused.reset();
    m_wholeCheck->Forget();
    return {};
}

namespace {

// Frames of the log not yet in the file, after a checkpoint of this mode; -1 when it failed.
int LeftInLog(sqlite3pp::database& db, int mode) {
    int inLog = 0;
    int written = 0;
    if (sqlite3_wal_checkpoint_v2(db.Handle(), "main", mode, &inLog, &written) != SQLITE_OK) return -1;
    // Both -1 when the connection writes through no log.
    return inLog - written;
}

}  // namespace

void RecorderDB::WriteBack() {
    // Without waiting first: another program's write lock (a backup, the sqlite3 program)
    // keeps no committed frame from the file. Readers of older frames are waited for as
    // long as a write waits for a lock.
    if (LeftInLog(m_db, SQLITE_CHECKPOINT_PASSIVE) == 0 || LeftInLog(m_db, SQLITE_CHECKPOINT_FULL) == 0) return;
    const bool failed = m_db.ErrorCode() != SQLITE_OK;
    throw sqlite3pp::database_error(std::string("writing back the history its log holds failed: ") +
                                        (failed ? m_db.ErrorMessage() : "other connections read it"),
                                    failed ? m_db.ErrorCode() : SQLITE_BUSY);
}

rd::FileId RecorderDB::CopyHistory() {
    const rd::FileId made = rd::CreateEmpty(m_file);
    try {
        sqlite3pp::database fresh(m_file, SQLITE_OPEN_READWRITE);
        // SQLite deletes a log that stands beside an empty file: none may stand there now.
        if (rd::IdOf(m_file) != made) throw sqlite3pp::database_error(rd::ChangedMeanwhile(m_file), SQLITE_BUSY);
        if (rd::IdOf(rd::LogPath(m_file))) throw sqlite3pp::database_error(rd::NotItsLog(m_file), SQLITE_CANTOPEN);
        sqlite3_backup* copy = sqlite3_backup_init(fresh.Handle(), "main", m_db.Handle(), "main");
        if (!copy) throw sqlite3pp::database_error(fresh);
        const int stepped = sqlite3_backup_step(copy, -1);
        sqlite3_backup_finish(copy);
        if (stepped != SQLITE_DONE)
            throw sqlite3pp::database_error(std::string("copying the history failed: ") + sqlite3_errstr(stepped),
                                            stepped);
    } catch (const sqlite3pp::database_error&) {
        // Not left half-made at the path, where the next try would take it for a file put
        // there: that try copies again.
        rd::RemoveIfSame(m_file, made);
        std::error_code ignored;
        std::filesystem::remove(rd::Resolved(m_file).string() + "-journal", ignored);
        throw;
    }
    return made;
}

void RecorderDB::CloseConnections() {
    WriteLock lock(*this);
    m_wholeCheck->Stop();
    // The last connection's close writes its log back and deletes the log and the index at
    // the path, by name: they may be another file's by now.
    const bool ownAtPath = FileChange().empty();
    // Only a log no longer beside its file can lose what it holds: said, as nothing else tells.
    if (const int left = !ownAtPath && m_db ? LeftInLog(m_db, SQLITE_CHECKPOINT_PASSIVE) : 0; left != 0)
        QDRM_LOG_ERROR("RecorderDB: the latest history of %s, in a write-ahead log that no longer stands beside it, "
                       "could not be written back (%s): it is lost unless another program that has the log open "
                       "writes it back",
                       m_file.c_str(), left < 0 ? m_db.ErrorMessage() : (std::to_string(left) + " pages").c_str());
    {
        std::scoped_lock readers(m_readMutex, m_smallReadMutex);
        for (sqlite3pp::database* db : {&m_readDb, &m_smallReadDb, &m_db}) {
            if (!*db) continue;
            int keep = 1;
            if (!ownAtPath) sqlite3_file_control(db->Handle(), "main", SQLITE_FCNTL_PERSIST_WAL, &keep);
            *db = sqlite3pp::database();
        }
    }
    // Its own log and index, still beside another file put in its place, would be taken
    // with that file; SQLite deletes them only beside the file they belong to.
    if (!OpenFileAtPath()) {
        rd::OpenFiles open;
        {
            std::lock_guard status(m_statusMutex);
            open = *m_open;
        }
        rd::RemoveIfSame(rd::LogPath(m_file), open.m_log);
        rd::RemoveIfSame(rd::IndexPath(m_file), open.m_index);
    }
}

void RecorderDB::KeepPrivate(const std::filesystem::path& file) {
    namespace fs = std::filesystem;
    // Files of older builds were readable by every user; links are left alone.
    for (const char* suffix : {"", "-wal", "-shm"}) {
        const fs::path path = file.string() + suffix;
        std::error_code ec;
        const fs::file_status status = fs::symlink_status(path, ec);
        if (ec || !fs::is_regular_file(status) || (status.permissions() & fs::perms::others_all) == fs::perms::none)
            continue;
        fs::permissions(path, fs::perms::others_all, fs::perm_options::remove, ec);
    }
}

}  // namespace qdrm
