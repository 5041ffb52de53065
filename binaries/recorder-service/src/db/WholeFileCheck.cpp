#include "WholeFileCheck.h"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <string_view>
#include <vector>

#include "qdrmlib/CrashHandler.h"
#include "qdrmlib/Log.h"
#include "qdrmlib/ThreadNames.h"
#include "qdrmrecorder/sqlite/Statement.h"

namespace qdrm::recorderdb {

namespace {

// The faults named, of the hundred SQLite lists at most.
constexpr std::size_t kFaultsNamed = 3;

// Another connection's lock met as the check begins is tried again after each of these
// pauses (three seconds in all), then the check is given up and owed; or, for a check that
// goes on until the lock is let go, after the last pause again and again.
constexpr std::chrono::milliseconds kLockPauses[] = {std::chrono::milliseconds(200), std::chrono::milliseconds(400),
                                                     std::chrono::milliseconds(800), std::chrono::milliseconds(1600)};

[[noreturn]] void EndedByTheStop() {
    throw sqlite3pp::database_error("the check was cut short by the stop", SQLITE_INTERRUPT);
}

// The faults of one row of the check. SQLite gives the faults of the B-trees as one row
// under the heading of their database ("*** in database main ***"), a fault a line.
void AddFaults(std::string_view row, std::vector<std::string>& faults) {
    constexpr std::string_view kHeading = "*** in database ";
    std::string_view rest = row;
    if (rest.substr(0, kHeading.size()) == kHeading) {
        const std::size_t end = rest.find('\n');
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    }
    while (!rest.empty() && faults.size() < kFaultsNamed) {
        const std::size_t end = rest.find('\n');
        if (const std::string_view line = rest.substr(0, end); !line.empty()) faults.emplace_back(line);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    }
}

}  // namespace

WholeFileCheck::~WholeFileCheck() { Stop(); }

bool WholeFileCheck::CutShort(const sqlite3pp::database_error& e) { return (e.Code() & 0xff) == SQLITE_INTERRUPT; }

bool WholeFileCheck::MetALock(const sqlite3pp::database_error& e) {
    const int kind = e.Code() & 0xff;
    return kind == SQLITE_BUSY || kind == SQLITE_LOCKED || kind == SQLITE_PROTOCOL;
}

bool WholeFileCheck::Wait(std::chrono::milliseconds pause) { return Pause(pause, false); }

bool WholeFileCheck::Pause(std::chrono::milliseconds pause, bool background) {
    std::unique_lock running(m_runningMutex);
    return !m_endCame.wait_for(running, pause, [&] { return m_ending || (background && m_backgroundEnds); });
}

std::string WholeFileCheck::Damage(sqlite3pp::database& db, bool untilTaken) { return Check(db, false, untilTaken); }

std::string WholeFileCheck::Check(sqlite3pp::database& db, bool background, bool untilTaken) {
    // A statement under way on the connection keeps SQLite from clearing an interrupt that
    // comes between the look at the stop below and the start of the check.
    sqlite3pp::statement underWay(db, "SELECT 1;");
    underWay.NextRow();
    {
        std::lock_guard running(m_runningMutex);
        if (m_ending || (background && m_backgroundEnds)) EndedByTheStop();
        m_running.push_back({db.Handle(), background});
    }
    // Off the list before the connection can close.
    struct Unlist {
        WholeFileCheck& check;
        sqlite3* db;
        ~Unlist() {
            std::lock_guard running(check.m_runningMutex);
            std::erase_if(check.m_running, [this](const Running& listed) { return listed.m_db == db; });
        }
    } unlist{*this, db.Handle()};
    std::vector<std::string> faults;
    // Any row but "ok" is damage, also one that names no fault but a heading.
    std::string firstRow;
    for (std::size_t tries = 0;; ++tries) {
        try {
            sqlite3pp::statement check(db, "PRAGMA quick_check;");
            while (faults.size() < kFaultsNamed && check.NextRow()) {
                const std::string_view row = check.ColumnText(0);
                if (row == "ok") break;
                if (firstRow.empty()) firstRow = row;
                AddFaults(row, faults);
            }
        } catch (const sqlite3pp::database_error& e) {
            if (CutShort(e)) EndedByTheStop();
            // A lock says nothing of the file: once the check has its read transaction, no
            // lock meets it, so nothing was found before.
            if (MetALock(e)) {
                if (tries == std::size(kLockPauses) && !untilTaken)
                    throw sqlite3pp::database_error(std::string("another connection's lock kept the check from the "
                                                                "file at each of its ") +
                                                        std::to_string(tries + 1) + " tries (" + e.what() + ")",
                                                    e.Code());
                if (!Pause(kLockPauses[std::min(tries, std::size(kLockPauses) - 1)], background)) EndedByTheStop();
                continue;
            }
            // A page so damaged that the check itself ends on it.
            const int kind = e.Code() & 0xff;
            if (kind != SQLITE_CORRUPT && kind != SQLITE_NOTADB) throw;
            if (faults.size() < kFaultsNamed) faults.emplace_back(e.what());
        }
        break;
    }
    if (faults.empty() && !firstRow.empty()) faults.push_back(firstRow);
    std::string found;
    for (const std::string& fault : faults) found += (found.empty() ? "" : "; ") + fault;
    return found;
}

void WholeFileCheck::Start(const std::filesystem::path& file, sqlite3pp::database db) {
    Stop();
    m_owed = true;
    {
        std::lock_guard running(m_runningMutex);
        m_backgroundEnds = false;
        // The connection closes here.
        if (m_ending) return;
    }
    // The connection ends with the check, on its thread.
    m_thread = std::thread([this, file, db = std::move(db)]() mutable {
        Run(file, db);
        db = sqlite3pp::database();
    });
}

bool WholeFileCheck::Stop() {
    {
        std::lock_guard running(m_runningMutex);
        m_backgroundEnds = true;
        for (const Running& listed : m_running)
            if (listed.m_background) sqlite3_interrupt(listed.m_db);
    }
    m_endCame.notify_all();
    if (m_thread.joinable()) m_thread.join();
    return m_owed;
}

void WholeFileCheck::EndAll() {
    {
        std::lock_guard running(m_runningMutex);
        m_ending = true;
        for (const Running& listed : m_running) sqlite3_interrupt(listed.m_db);
    }
    m_endCame.notify_all();
}

std::string WholeFileCheck::Found() const {
    std::lock_guard lock(m_mutex);
    return m_found;
}

void WholeFileCheck::Forget() {
    m_owed = false;
    std::lock_guard lock(m_mutex);
    m_found.clear();
}

void WholeFileCheck::Run(const std::filesystem::path& file, sqlite3pp::database& db) {
    const lib::ThreadNameScope named("RecorderCheck");
    lib::CrashHandler::InitThread();
    const auto began = std::chrono::steady_clock::now();
    QDRM_LOG_INFO("RecorderDB: the database file %s is checked whole in the background", file.c_str());
    try {
        const std::string found = Check(db, true, false);
        const auto took = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - began);
        if (found.empty()) {
            QDRM_LOG_INFO("RecorderDB: the database file %s is whole (checked in %lld s)", file.c_str(),
                          static_cast<long long>(took.count()));
        } else {
            QDRM_LOG_ERROR("RecorderDB: the database file %s is damaged: %s", file.c_str(), found.c_str());
            std::lock_guard lock(m_mutex);
            m_found = found;
        }
    } catch (const sqlite3pp::database_error& e) {
        if (CutShort(e)) {
            // Still owed: the file it checked is checked again once taken again, or at the next start.
            bool stopping = false;
            {
                std::lock_guard running(m_runningMutex);
                stopping = m_ending;
            }
            if (stopping)
                QDRM_LOG_WARN("RecorderDB: the check of the whole database file %s was cut short by the stop: it is "
                              "checked at the next start",
                              file.c_str());
            return;
        }
        if (MetALock(e)) {
            // Still owed, as after a stop.
            QDRM_LOG_WARN("RecorderDB: the check of the whole database file %s could not run: %s; it is neither "
                          "whole nor damaged as far as is known, and it is checked when the file is opened again or "
                          "at the next start",
                          file.c_str(), e.what());
            return;
        }
        QDRM_LOG_WARN("RecorderDB: the database file %s could not be checked whole: %s", file.c_str(), e.what());
    }
    m_owed = false;
}

}  // namespace qdrm::recorderdb
