// Entry of QuendariumApiService.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <exception>

#include "qdrmapi/core/Core.h"
#include "qdrmapiservice/ConfigurationOptions.h"
#include "qdrmapiservice/MainStartup.h"
#include "qdrmapiservice/QdrmApiService.h"
#include "qdrmcommon/Configuration.h"
#include "qdrmhttp/page/ProgramAgentName.h"
#include "qdrmlib/CallStack.h"
#include "qdrmlib/CrashHandler.h"
#include "qdrmlib/Logger.h"
#include "qdrmlib/Process.h"

namespace {

// The start-up and the service's whole run, with crashes and exceptions caught.
int mainSehWrapper(int argc, char** argv) {
    int status = 1;
    const bool finished = qdrm::lib::RunGuarded([&] {
        try {
            status = qdrm::mainStartup(argc, argv);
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
    qdrm::lib::logger::Logger::SetLogToFile(true);
    qdrm::lib::Callstack::m_mainPointer = reinterpret_cast<void*>(&main);
    qdrm::http::SetProgramAgentName(qdrm::kDisplayName);
    std::filesystem::path failedFolder;
    boost::system::error_code ec;
    if (!qdrm::common::ConfigurePaths(failedFolder, ec)) {
        std::fprintf(stderr, "%s: cannot use the folder %s: %s\n", qdrm::QdrmApiService::kProgramName,
                     failedFolder.c_str(), ec.message().c_str());
        return 1;
    }
    qdrm::RegisterConfigurationOptions();
    qdrm::api::Core::CreateOnce(qdrm::QdrmApiService::kWorkerThreads);
    qdrm::api::Core::InitCritical();

    const int status = mainSehWrapper(argc, argv);
    std::fflush(stdout);
    qdrm::lib::logger::Logger::Shutdown();
    return status;
}
