// Entry of QuendariumApiService.
#include <cstdio>

#include "qdrmapi/core/Core.h"
#include "qdrmapiservice/ConfigurationOptions.h"
#include "qdrmapiservice/MainStartup.h"
#include "qdrmapiservice/QdrmApiService.h"
#include "qdrmcommon/Configuration.h"
#include "qdrmcommon/ProgramEntry.h"
#include "qdrmhttp/page/ProgramAgentName.h"
#include "qdrmhttp/server/ServerAllocator.h"
#include "qdrmlib/CallStack.h"
#include "qdrmlib/CrashHandler.h"
#include "qdrmlib/Logger.h"
#include "qdrmlib/Process.h"

int main(int argc, char** argv) {
    // Before any thread starts.
    qdrm::http::ShapeAllocatorForServer();
    // A new thread inherits the signal mask of its creator, so blocking here, with one thread,
    // covers the later ones too.
    qdrm::common::BlockStopSignals();

    qdrm::lib::SetProgramCommandLine(argc, argv);
    qdrm::lib::logger::Logger::SetLogToFile(true);
    // No file is touched before the start knows it is the only instance.
    qdrm::lib::logger::Logger::HoldFileLog();
    qdrm::lib::Callstack::m_mainPointer = reinterpret_cast<void*>(&main);
    qdrm::http::SetProgramAgentName(qdrm::kDisplayName);
    std::filesystem::path failedFolder;
    boost::system::error_code ec;
    // Without its folders the program ends here, before the Core exists, and says why on standard
    // error.
    if (!qdrm::common::ConfigurePaths(failedFolder, ec)) {
        std::fprintf(stderr, "%s: cannot use the folder %s: %s\n", qdrm::QdrmApiService::kProgramName,
                     failedFolder.c_str(), ec.message().c_str());
        return 1;
    }
    // Options are appended in the order of registration, so this comes before the Core is made to
    // keep them ahead of later ones.
    qdrm::RegisterConfigurationOptions();
    qdrm::api::Core::CreateOnce(qdrm::QdrmApiService::kWorkerThreads);
    qdrm::api::Core::InitCritical();

    const int status = qdrm::common::RunStartupGuarded([&] { return qdrm::mainStartup(argc, argv); });
    std::fflush(stdout);
    // mainStartup has returned, so its last log line is written and its service objects are
    // released before the logger goes.
    qdrm::lib::logger::Logger::Shutdown();
    return status;
}
