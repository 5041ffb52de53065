#pragma once
// The check of a whole database file (SQLite's quick_check): every page read, which reading
// the header and the schema does not. It is run before a file is taken that the recorder
// found at its path while running or that a stop which was not clean left; otherwise, as it
// takes long on a large file, in a thread of its own on a reading connection, and what it
// finds goes to the log and to the health route.
#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "qdrmrecorder/sqlite/Database.h"

namespace qdrm::recorderdb {

class WholeFileCheck {
public:
    WholeFileCheck() = default;
    ~WholeFileCheck();
    WholeFileCheck(const WholeFileCheck&) = delete;
    WholeFileCheck& operator=(const WholeFileCheck&) = delete;

    // Checks the file of `db` on the calling thread until `stop` says to end: empty when it
    // is whole, otherwise the first faults found. Throws sqlite3pp::database_error when the
    // check could not run to its end (a read that failed, a stop).
    static std::string Damage(sqlite3pp::database& db, const std::function<bool()>& stop);

    // The check in the background, on `db`, a connection that reads the file open.
    void Start(const std::filesystem::path& file, sqlite3pp::database db);
    // Ends the check under way; true while a check started has not run to its end (it
    // was cut short, now or before).
    bool Stop();
    // What the last background check found; empty while none found damage.
    std::string Found() const;
    // Another file is open: what was found of the one before, or is owed, no longer holds.
    void Forget();

private:
    void Run(const std::filesystem::path& file, sqlite3pp::database& db);

    std::thread m_thread;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_owed{false};
    mutable std::mutex m_mutex;
    std::string m_found;
};

}  // namespace qdrm::recorderdb
