// One recorder at a time: a start finds another instance of the same program and asks
// on the recorder's port whether it answers.
#include <chrono>
#include <cstdio>
#include <string_view>
#include <thread>

#include "qdrmlib/Log.h"
#include "qdrmlib/Process.h"
#include "qdrmlib/Service.h"
#include "qdrmlib/ServiceInstaller.h"
#include "qdrmlib/network/LoopbackConnection.h"
#include "qdrmrecorder/service/QdrmRecorderService.h"

namespace qdrm {

namespace {

constexpr std::string_view kExitRequest = "GET /exit HTTP/1.1\r\nHost: localhost\r\n\r\n";
constexpr std::string_view kValidateRequest = "GET /validate HTTP/1.1\r\nHost: localhost\r\n\r\n";
// A recorder answers at once; a silent peer must not hold up the start.
constexpr auto kAnswerTimeLimit = std::chrono::milliseconds(1000);
constexpr auto kExitGrace = std::chrono::milliseconds(100);

}  // namespace

bool QdrmRecorderService::TerminateBundledRecorder() {
    // Only the same program counts: its executable, not merely its name.
    const lib::ProcessInfo other = lib::OtherInstanceOfThisProgram();
    if (other.m_pid == 0) return true;

    const auto& service = service::Service::m_apiService;
    if (service && service->m_checkedIn) {
        // The service manager starts this one: the other one, on this recorder's own port
        // (never the hub API service's), makes way.
        lib::LoopbackConnection connection(service->m_installer.m_options.m_port);
        connection.Send(kExitRequest);
        std::this_thread::sleep_for(kExitGrace);
        return true;
    }
    QDRM_LOG_DEBUG("recorder.connection", "Process %d runs this program too; asking on port %u", other.m_pid,
                   static_cast<unsigned>(kProbePort));
    lib::LoopbackConnection connection(kProbePort);
    if (!connection.Send(kValidateRequest)) return true;
    const std::string answer = connection.Receive(kAnswerTimeLimit);
    if (answer.size() > 3 && answer.starts_with("HTTP")) {
        std::fputs("\n*** ERROR: Another instance of the Quendarium Recorder Service is already running\n", stderr);
        return false;
    }
    return true;
}

}  // namespace qdrm
