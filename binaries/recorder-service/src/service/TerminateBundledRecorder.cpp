// One recorder per database: a start takes the lock beside the database before it
// touches its log or the database, whatever port it listens on. Under the service
// manager, the recorder that holds it is asked to make way.
#include <chrono>
#include <cstdio>
#include <string_view>
#include <thread>

#include "qdrmlib/Service.h"
#include "qdrmlib/ServiceInstaller.h"
#include "qdrmlib/network/LoopbackConnection.h"
#include "qdrmrecorder/db/RecorderDB.h"
#include "qdrmrecorder/service/QdrmRecorderService.h"

namespace qdrm {

namespace {

constexpr std::string_view kExitRequest = "GET /exit HTTP/1.1\r\nHost: localhost\r\n\r\n";
// A recorder asked to exit closes its database and ends well within this.
constexpr auto kMakeWay = std::chrono::seconds(10);
constexpr auto kRetry = std::chrono::milliseconds(100);

}  // namespace

QdrmRecorderService::LockOutcome QdrmRecorderService::TerminateBundledRecorder() {
    const std::filesystem::path file = DatabaseLock::For(RecorderDB::DefaultPath());
    pid_t holder = 0;
    boost::system::error_code ec;
    const auto failed = [&file](const boost::system::error_code& error) {
        std::fprintf(stderr, "\n*** ERROR: Cannot lock the recorder's database with %s: %s\n", file.c_str(),
                     error.message().c_str());
        return LockOutcome::Failed;
    };
    if (m_databaseLock.Acquire(file, holder, ec)) return LockOutcome::Held;
    if (ec) return failed(ec);
    const auto& service = service::Service::m_apiService;
    if (service && service->m_checkedIn) {
        // The service manager starts this one: the other one, on this recorder's own port
        // (never the hub API service's), makes way.
        lib::LoopbackConnection connection(service->m_installer.m_options.m_port);
        connection.Send(kExitRequest);
        for (auto waited = kRetry; waited <= kMakeWay; waited += kRetry) {
            std::this_thread::sleep_for(kRetry);
            if (m_databaseLock.Acquire(file, holder, ec)) return LockOutcome::Held;
            if (ec) return failed(ec);
        }
    }
    std::fprintf(stderr,
                 "\n*** ERROR: Another instance of the Quendarium Recorder Service is already running: process %d holds "
                 "%s\n",
                 static_cast<int>(holder), file.c_str());
    return LockOutcome::HeldElsewhere;
}

}  // namespace qdrm
