// Entry of QuendariumApiService.
#include <signal.h>

#include <cstdio>

#include "QdrmApiService.h"
#include "qdrmcommon/APIVersion.h"
#include "qdrmcommon/Configuration.h"
#include "qdrmlib/CallStack.h"
#include "qdrmlib/CrashHandler.h"
#include "qdrmlib/Log.h"
#include "qdrmlib/Process.h"
#include "qdrmlib/ServiceInstaller.h"
#include "qdrmlib/Service_Linux.h"

namespace {

using qdrm::QdrmApiService;

void PrintBanner() {
    const auto v = qdrm::api::APIVersion::GetSystemVersion();
    std::printf("\n%s %hd.%hd.%hd\n%s\n%s\n", QdrmApiService::kProgramName, v.m_major, v.m_minor, v.m_patch,
                "Copyright (c) Quendarium. All rights reserved.", "https://quendarium.example/");
    std::fflush(stdout);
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

    qdrm::lib::Callstack::m_mainPointer = reinterpret_cast<void*>(&main);
    qdrm::lib::SetProgramCommandLine(argc, argv);
    qdrm::lib::logger::Logger::SetLogToFile(true);
    qdrm::lib::CrashHandler::Init();
    std::filesystem::path failedFolder;
    boost::system::error_code ec;
    if (!qdrm::common::ConfigurePaths(failedFolder, ec)) {
        std::fprintf(stderr, "%s: cannot use the folder %s: %s\n", QdrmApiService::kProgramName,
                     failedFolder.c_str(), ec.message().c_str());
        return 1;
    }
    PrintBanner();

    using qdrm::service::Service;
    qdrm::service::ServiceInstaller installer(QdrmApiService::kProgramName, ec);
    installer.m_label = "com.quendarium.api";
    installer.m_displayName = "Quendarium Hub API";
    installer.m_description = "Serves the Quendarium hubs attached to this computer to local clients.";
    Service::m_apiService = std::make_unique<qdrm::service::Service_Linux>(installer, true, true, false);
    Service::m_implementation = std::make_unique<QdrmApiService>();

    Service::m_apiService->RunOrDoConsole(argc, argv, false, ec);
    std::printf("Stopped.\n");
    std::fflush(stdout);

    Service::m_implementation.reset();
    Service::m_apiService.reset();
    qdrm::lib::logger::Logger::Shutdown();
    return 0;
}
