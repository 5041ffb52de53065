// One recorder per database: a start takes the lock beside the database before it
// touches its log or the database, whatever port it listens on. Under the service
// manager, the recorder that holds it is asked to make way when it listens on this one's
// port, and the start waits, idle, until the database is free.
#include <chrono>
#include <cstdio>
#include <string_view>

#include "qdrmlib/InstanceLockStart.h"
#include "qdrmrecorder/db/RecorderDB.h"
#include "qdrmrecorder/service/QdrmRecorderService.h"

namespace qdrm {

namespace {

constexpr std::string_view kExitRequest = "GET /exit HTTP/1.1\r\nHost: localhost\r\n\r\n";
// A recorder asked to exit closes its database and ends well within this.
constexpr std::chrono::milliseconds kMakeWay{10000};

}  // namespace

QdrmRecorderService::LockOutcome QdrmRecorderService::TerminateBundledRecorder(pid_t& holder) {
    const std::filesystem::path file = DatabaseLock::For(RecorderDB::DefaultPath());
    boost::system::error_code ec;
    // Under the service manager the recorder that holds it is asked to make way when it
    // listens on this recorder's own port (never the hub API service's).
    if (lib::TakeInstanceLock(m_databaseLock, file, holder, ec, kExitRequest, kMakeWay)) return LockOutcome::Held;
    if (ec) {
        std::fprintf(stderr, "\n*** ERROR: Cannot lock the recorder's database with %s: %s\n", file.c_str(),
                     ec.message().c_str());
        return LockOutcome::Failed;
    }
    std::fprintf(stderr,
                 "\n*** ERROR: Another instance of the Quendarium Recorder Service is already running: process %d holds "
                 "%s\n",
                 static_cast<int>(holder), file.c_str());
    return LockOutcome::HeldElsewhere;
}

bool QdrmRecorderService::WaitForDatabase(pid_t holder) {
    // The start again: it finds the lock held now, or says why it cannot take it and ends.
    return m_databaseWait.Start(m_databaseLock, DatabaseLock::For(RecorderDB::DefaultPath()), holder,
                                [this](const boost::system::error_code&) { OnStart(0, nullptr); });
}

}  // namespace qdrm
