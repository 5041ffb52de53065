#pragma once
// The check of a whole database file (SQLite's quick_check): every page read, which reading
// the header and the schema does not. It is run before a file is taken that the recorder
// found at its path while running or that a stop which was not clean left; otherwise, as it
// takes long on a large file, in a thread of its own on a reading connection, and what it
// finds goes to the log and to the health route. The stop ends every check under way at
// once: SQLite looks at no progress handler while it walks a B-tree, so the check's
// connection is interrupted.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "qdrmrecorder/sqlite/Database.h"

namespace qdrm::recorderdb {

class WholeFileCheck {
public:
    WholeFileCheck() = default;
    ~WholeFileCheck();
    WholeFileCheck(const WholeFileCheck&) = delete;
    WholeFileCheck& operator=(const WholeFileCheck&) = delete;

    // Checks the file of `db` on the calling thread: empty when it is whole, otherwise the
    // first faults found, on one line. Throws sqlite3pp::database_error when the check could
    // not run to its end: a read that failed, or the stop (CutShort tells). Another
    // connection's lock is tried again a few times, or, `untilTaken`, until it is let go.
    std::string Damage(sqlite3pp::database& db, bool untilTaken = false);
    static bool CutShort(const sqlite3pp::database_error& e);
    // Another connection's lock met: a program that holds the file's exclusive lock, or the
    // locks of its log's index for longer than SQLite tries them. For the check, one that
    // kept it from the file at each of its tries: the file is neither whole nor damaged,
    // and the check is owed.
    static bool MetALock(const sqlite3pp::database_error& e);
    // Waits `pause`; false at once when the stop has begun (EndAll).
    bool Wait(std::chrono::milliseconds pause);

    // The check in the background, on `db`, a connection that reads the file open; none
    // once the stop has begun (it is owed to the next start).
    void Start(const std::filesystem::path& file, sqlite3pp::database db);
    // Ends the check in the background; true while a check started has not run to its end
    // (it was cut short, now or before).
    bool Stop();
    // The stop begins: every check under way, in the background or on a caller's thread,
    // ends at once, and none runs from here on.
    void EndAll();
    // What the last background check found; empty while none found damage.
    std::string Found() const;
    // Another file is open: what was found of the one before, or is owed, no longer holds.
    void Forget();

private:
    std::string Check(sqlite3pp::database& db, bool background, bool untilTaken);
    // Waits `pause` before the next try; false when the stop (or, for a check in the
    // background, its end) came first.
    bool Pause(std::chrono::milliseconds pause, bool background);
    void Run(const std::filesystem::path& file, sqlite3pp::database& db);

    std::thread m_thread;
    std::atomic<bool> m_owed{false};
    mutable std::mutex m_mutex;
    std::string m_found;
    // The connections of the checks under way, and whether they are to end, under
    // m_runningMutex: a check looks before it begins, and an end interrupts those listed.
    struct Running {
        sqlite3* m_db;
        bool m_background;
    };
    std::mutex m_runningMutex;
    // Told when an end comes, to a check that waits for another connection's lock.
    std::condition_variable m_endCame;
    std::vector<Running> m_running;
    bool m_ending = false;
    bool m_backgroundEnds = false;
};

}  // namespace qdrm::recorderdb
