// The files at the database's path while the recorder runs: the file, its write-ahead log
// and the log's index are compared with the ones the connections hold before every write
// and at the health route, and the file's header is read; when another program removed or
// replaced one, the history the connections hold is written back and the path is made the
// recorder's own again, and nothing that is not the recorder's is taken or written. The
// log goes back into the file only through WriteLogBack, after a look at the file's header.
#include <sqlite3.h>

#include <system_error>

#include "DatabaseFiles.h"
#include "DatabaseOwnership.h"
#include "DayCounts.h"
#include "LogFrames.h"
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
    if (std::string change = changed("The write-ahead log's index", rd::IndexPath(m_file), m_open->m_index);
        !change.empty())
        return change;
    // Overwritten in place (a copy onto it): the log's history is no longer the file's.
    if (const std::string why = m_held ? m_held->NotOurs() : std::string(); !why.empty())
        return "The database file " + m_file.string() + " was overwritten while the recorder had it open (" + why +
               "): its write-ahead log " + rd::LogPath(m_file).string() +
               " is not written into it and is left beside it, and the history it holds is lost unless the file "
               "is put back";
    return {};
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
    // Another file's pages put in place of the file open (a copy onto it): its log goes into
    // no file, nor is what the connections read through it (that file's pages) copied.
    std::string overwritten;
    rd::OpenFiles open;
    {
        std::lock_guard status(m_statusMutex);
        if (m_db && m_open->m_log && m_held) overwritten = m_held->NotOurs();
        open = *m_open;
    }
    if (!overwritten.empty() && rd::IdOf(m_file) == open.m_file)
        throw sqlite3pp::database_error("writing back the history its log holds failed: " + overwritten,
                                        SQLITE_NOTADB);
    // The latest commits live in a log no longer at the path; a file moved aside gets them.
    if (m_db && overwritten.empty()) WriteBack();
    // Unless it was overwritten: then the history is copied only when the connections read
    // none of its pages, the log holding every page (nothing was written back yet).
    const bool everyPageInLog = !overwritten.empty() && rd::IdOf(rd::LogPath(m_file)) == open.m_log &&
                                rd::LogHoldsEveryPage(rd::LogPath(m_file));
    // After the write-back the recorder's own log and index hold nothing the file lacks;
    // at the path, any file opened there would take them.
    rd::RemoveIfSame(rd::LogPath(m_file), open.m_log);
    rd::RemoveIfSame(rd::IndexPath(m_file), open.m_index);
    if (rd::IdOf(rd::LogPath(m_file))) throw sqlite3pp::database_error(rd::NotItsLog(m_file), SQLITE_CANTOPEN);
    const std::optional<rd::FileStamp> at = rd::StampOf(m_file);
    if (!at && m_db && !overwritten.empty() && !everyPageInLog) {
        // Moved away once overwritten: the recorder's pages are gone from it, and its log
        // (removed above) held only what changed since they were written back.
        QDRM_LOG_ERROR("RecorderDB: %s was moved away after another program had put another file in its place (%s): "
                       "nothing is written into it, a new database file is made at its path, and the history the "
                       "recorder's file held is lost unless it was kept elsewhere",
                       m_file.c_str(), overwritten.c_str());
        const rd::FileId made = rd::CreateEmpty(m_file);
        // What a check found in the file moved away is no verdict on the new one.
        m_wholeCheck->Forget();
        ConfigureDB(m_file, Taking::Own, &made);
        return ", as a new file without the history it held";
    }
    if (!at && m_db) {
        // Removed: the history the connections still hold goes into a new file at the path.
        const rd::FileId made = CopyHistory();
        m_wholeCheck->Forget();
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

int RecorderDB::WriteLogBack(int mode, std::string& why) {
    {
        std::lock_guard status(m_statusMutex);
        // Only a log holds what SQLite would write into whatever file now stands in the file's place.
        if (m_open->m_log && m_held) why = m_held->NotOurs();
    }
    if (!why.empty()) return -1;
    int inLog = 0;
    int written = 0;
    const int result = sqlite3_wal_checkpoint_v2(m_db.Handle(), "main", mode, &inLog, &written);
    if (result != SQLITE_OK) {
        why = m_db.ErrorMessage();
        return -1;
    }
    // Both -1 when the connection writes through no log.
    return inLog - written;
}

int RecorderDB::LogGrew(void* db, sqlite3*, const char*, int pages) {
    // A refusal or a failure is the next write's to see (EnsureFile); the log keeps what it holds.
    std::string why;
    if (pages >= kWriteBackPages) static_cast<RecorderDB*>(db)->WriteLogBack(SQLITE_CHECKPOINT_PASSIVE, why);
    return SQLITE_OK;
}

void RecorderDB::WriteBack() {
    // Without waiting first: another program's write lock (a backup, the sqlite3 program)
    // keeps no committed frame from the file. Readers of older frames are waited for as
    // long as a write waits for a lock.
    std::string why;
    int left = WriteLogBack(SQLITE_CHECKPOINT_PASSIVE, why);
    if (left > 0) left = WriteLogBack(SQLITE_CHECKPOINT_FULL, why);
    if (left == 0) return;
    throw sqlite3pp::database_error(
        "writing back the history its log holds failed: " + (left < 0 ? why : std::string("other connections read it")),
        left < 0 ? SQLITE_IOERR : SQLITE_BUSY);
}

rd::FileId RecorderDB::CopyHistory() {
    const rd::FileId made = rd::CreateEmpty(m_file);
    try {
        sqlite3pp::database fresh = rd::Connect(m_file, SQLITE_OPEN_READWRITE);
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
    const std::string change = FileChange();
    {
        std::scoped_lock readers(m_readMutex, m_smallReadMutex);
        m_readDb = sqlite3pp::database();
        m_smallReadDb = sqlite3pp::database();
    }
    if (m_db) {
        std::string why;
        const int left = WriteLogBack(SQLITE_CHECKPOINT_PASSIVE, why);
        if (left == 0 && change.empty()) {
            // The log and its index at the path are its own and hold nothing the file lacks:
            // SQLite's close, the last connection's, removes them (and has nothing to write).
            sqlite3_db_config(m_db.Handle(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 0, nullptr);
        } else if (left != 0 && !change.empty()) {
            // A log no longer beside its file, or beside a file that is no longer the
            // recorder's, loses what it holds: said, as nothing else tells.
            QDRM_LOG_ERROR("RecorderDB: the latest history of %s, in its write-ahead log, could not be written back "
                           "(%s): it is lost unless the file is put back or another program that has the log open "
                           "writes it back",
                           m_file.c_str(), left < 0 ? why.c_str() : (std::to_string(left) + " pages left").c_str());
        }
        // Otherwise the log stays beside the file, as a stop that was not clean leaves it.
        m_db = sqlite3pp::database();
    }
    {
        std::lock_guard status(m_statusMutex);
        m_held.reset();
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
    // Files of older builds were readable by every user. A link at the path is left as it
    // is; the file it leads to, and the log and index beside that file, are made private.
    for (const fs::path& path : {rd::Resolved(file), rd::LogPath(file), rd::IndexPath(file)}) {
        std::error_code ec;
        const fs::file_status status = fs::symlink_status(path, ec);
        if (ec || !fs::is_regular_file(status) || (status.permissions() & fs::perms::others_all) == fs::perms::none)
            continue;
        fs::permissions(path, fs::perms::others_all, fs::perm_options::remove, ec);
    }
}

}  // namespace qdrm
