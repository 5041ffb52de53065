// Entry of QuendariumRecorderService.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <exception>

#include "qdrmcommon/Configuration.h"
#include "qdrmhttp/organisation/OrganizationConfig.h"
#include "qdrmhttp/page/ProgramAgentName.h"
#include "qdrmlib/CallStack.h"
#include "qdrmlib/CrashHandler.h"
#include "qdrmlib/Logger.h"
#include "qdrmlib/Process.h"
#include "qdrmrecorder/service/MainStartup.h"
#include "qdrmrecorder/service/QdrmRecorderService.h"

namespace {

// The start-up and the service's whole run, with crashes and exceptions caught.
int mainSehWrapper(int argc, char** argv) {
    int status = 1;
    const bool finished = qdrm::lib::RunGuarded([&] {
        try {
            status = qdrm::RecorderMainStartup(argc, argv);
        } catch (const std::exception& e) {
            std::printf("Error starting up : %s\n", e.what());
            status = 1;
        }
    });
    if (!finished) {
        // The crash handler came back here; other threads may still run, so no exit handlers.
        std::fflush(nullptr);
        std::_Exit(1);
    }
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    // Every thread inherits this mask, so the stop signals reach only the main loop,
    // which lets them in while it waits.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    qdrm::lib::SetProgramCommandLine(argc, argv);
    std::filesystem::path failedFolder;
    boost::system::error_code ec;
    if (!qdrm::common::ConfigurePaths(failedFolder, ec)) {
        std::fprintf(stderr, "%s: cannot use the folder %s: %s\n", qdrm::QdrmRecorderService::kProgramName,
                     failedFolder.c_str(), ec.message().c_str());
        return 1;
    }
    qdrm::http::cloud::OrganizationConfig::m_organizationFilename = "organisation.recorder.json";
    qdrm::http::SetProgramAgentName(qdrm::kRecorderDisplayName);
    qdrm::lib::logger::Logger::SetLogToFile(true);
    qdrm::lib::Callstack::m_mainPointer = reinterpret_cast<void*>(&main);
    qdrm::lib::CrashHandler::Init();
    qdrm::lib::CrashHandler::InitThread();

    const int status = mainSehWrapper(argc, argv);
    std::fflush(stdout);
    qdrm::lib::logger::Logger::Shutdown();
    return status;
}
