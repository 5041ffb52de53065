// One API service per port: a second start from the console finds the first through its
// API port.
#include <chrono>
#include <cstdio>
#include <string_view>

#include "LogSections.h"
#include "qdrmapi/core/Core.h"
#include "qdrmlib/Log.h"
#include "qdrmlib/Process.h"
#include "qdrmlib/Service.h"
#include "qdrmlib/ServiceInstaller.h"
#include "qdrmlib/network/LoopbackConnection.h"

namespace qdrm::api {

namespace {

constexpr std::string_view kVersionRequest = R"({"id":0,"jsonrpc":"2.0","method":"qdrm_apiversion"})";
// How long the other instance has to answer; it answers at once when it is ours.
constexpr auto kAnswerTimeLimit = std::chrono::milliseconds(2000);

}  // namespace

bool Core::TerminateBundledAPI() {
    // Only the same program counts: its executable, not merely its name.
    const lib::ProcessInfo other = lib::OtherInstanceOfThisProgram();
    if (other.m_pid == 0) return true;

    const auto& service = service::Service::m_apiService;
    const std::uint16_t port = service ? service->m_installer.m_options.m_port : 0;
    if (service && service->m_checkedIn) {
        // This one holds its settings folder by now: the other one holds no lock that this
        // one needs, so it is not asked to go. The listener takes the port once it is free.
        QDRM_LOG_INFO("Process %d runs this program too; it is left running", other.m_pid);
        return true;
    }
    QDRM_LOG_DEBUG(kCoreSection, "Process %d runs this program too; asking on port %u", other.m_pid,
                   static_cast<unsigned>(port));
    lib::LoopbackConnection connection(port);
    if (connection.Send(kVersionRequest) && connection.Receive(kAnswerTimeLimit).starts_with('{')) {
        std::fprintf(stderr, "\n*** ERROR: Another instance of the Quendarium Hub API is already running on %u\n",
                     static_cast<unsigned>(port));
        return false;
    }
    return true;
}

}  // namespace qdrm::api
