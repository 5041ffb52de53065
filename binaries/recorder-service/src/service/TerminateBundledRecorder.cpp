// One recorder per database: a start takes the lock beside the database before it
// touches its log or the database, whatever port it listens on. Under the service
// manager, the recorder that holds it is asked to make way.
#include <chrono>
#include <cstdio>
#include <functional>
#include <string_view>

#include "qdrmlib/Service.h"
#include "qdrmlib/ServiceInstaller.h"
#include "qdrmlib/network/LoopbackConnection.h"
#include "qdrmrecorder/db/RecorderDB.h"
#include "qdrmrecorder/service/QdrmRecorderService.h"

namespace qdrm {

namespace {

constexpr std::string_view kExitRequest = "GET /exit HTTP/1.1\r\nHost: localhost\r\n\r\n";
// A recorder asked to exit closes its database and ends well within this.
constexpr std::chrono::milliseconds kMakeWay{10000};

}  // namespace

QdrmRecorderService::LockOutcome QdrmRecorderService::TerminateBundledRecorder() {
    const std::filesystem::path file = DatabaseLock::For(RecorderDB::DefaultPath());
    pid_t holder = 0;
    boost::system::error_code ec;
    // Under the service manager the recorder that holds it, on this recorder's own port
    // (never the hub API service's), is asked to make way.
    std::function<void()> askToGo;
    if (const auto& service = service::Service::m_apiService; service && service->m_checkedIn)
        askToGo = [port = service->m_installer.m_options.m_port] { lib::LoopbackConnection(port).Send(kExitRequest); };
    if (m_databaseLock.AcquireOrAsk(file, holder, ec, askToGo, kMakeWay)) return LockOutcome::Held;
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

}  // namespace qdrm
