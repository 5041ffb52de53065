#include "WholeFileCheck.h"

#include <sqlite3.h>

#include <chrono>

#include "qdrmlib/CrashHandler.h"
#include "qdrmlib/Log.h"
#include "qdrmlib/ThreadNames.h"
#include "qdrmrecorder/sqlite/Statement.h"

namespace qdrm::recorderdb {

namespace {

// The faults named, of the hundred SQLite lists at most.
constexpr int kFaultsNamed = 3;
// The virtual machine's instructions between two looks at the stop.
constexpr int kStopLooks = 10000;

int StopAsked(void* stop) { return (*static_cast<const std::function<bool()>*>(stop))() ? 1 : 0; }

}  // namespace

WholeFileCheck::~WholeFileCheck() { Stop(); }

std::string WholeFileCheck::Damage(sqlite3pp::database& db, const std::function<bool()>& stop) {
    sqlite3_progress_handler(db.Handle(), kStopLooks, &StopAsked, const_cast<std::function<bool()>*>(&stop));
    struct Unhook {
        sqlite3pp::database& db;
        ~Unhook() { sqlite3_progress_handler(db.Handle(), 0, nullptr, nullptr); }
    } unhook{db};
    std::string found;
    try {
        sqlite3pp::statement check(db, "PRAGMA quick_check;");
        for (int named = 0; named < kFaultsNamed && check.NextRow();) {
            const std::string_view line = check.ColumnText(0);
            if (line == "ok") break;
            // The heading SQLite gives every fault of an attached database.
            if (line.rfind("*** in database ", 0) == 0) continue;
            found += (found.empty() ? "" : "; ") + std::string(line);
            ++named;
        }
    } catch (const sqlite3pp::database_error& e) {
        // A page so damaged that the check itself ends on it.
        const int kind = e.Code() & 0xff;
        if (kind != SQLITE_CORRUPT && kind != SQLITE_NOTADB) throw;
        found += (found.empty() ? "" : "; ") + std::string(e.what());
    }
    return found;
}

void WholeFileCheck::Start(const std::filesystem::path& file, sqlite3pp::database db) {
    Stop();
    m_stop = false;
    m_owed = true;
    // The connection ends with the check, on its thread.
    m_thread = std::thread([this, file, db = std::move(db)]() mutable {
        Run(file, db);
        db = sqlite3pp::database();
    });
}

bool WholeFileCheck::Stop() {
    m_stop = true;
    if (m_thread.joinable()) m_thread.join();
    return m_owed;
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
    const std::function<bool()> stop = [this] { return m_stop.load(); };
    try {
        const std::string found = Damage(db, stop);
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
        // Cut short: still owed.
        if (m_stop) return;
        QDRM_LOG_WARN("RecorderDB: the database file %s could not be checked whole: %s", file.c_str(), e.what());
    }
    m_owed = false;
}

}  // namespace qdrm::recorderdb
