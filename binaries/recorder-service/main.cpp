// Entry of QuendariumRecorderService.
#include <sys/stat.h>

#include <cstdio>

#include "qdrmcommon/Configuration.h"
#include "qdrmcommon/ProgramEntry.h"
#include "qdrmhttp/organisation/OrganizationConfig.h"
#include "qdrmhttp/page/ProgramAgentName.h"
#include "qdrmhttp/server/ServerAllocator.h"
#include "qdrmlib/CallStack.h"
#include "qdrmlib/CrashHandler.h"
#include "qdrmlib/Logger.h"
#include "qdrmlib/Process.h"
#include "qdrmrecorder/service/MainStartup.h"
#include "qdrmrecorder/service/QdrmRecorderService.h"

int main(int argc, char** argv) {
    // Before any thread starts.
    qdrm::http::ShapeAllocatorForServer();
    qdrm::common::BlockStopSignals();

    qdrm::lib::SetProgramCommandLine(argc, argv);
    std::filesystem::path failedFolder;
    boost::system::error_code ec;
    if (!qdrm::common::ConfigurePaths(failedFolder, ec)) {
        std::fprintf(stderr, "%s: cannot use the folder %s: %s\n", qdrm::QdrmRecorderService::kProgramName,
                     failedFolder.c_str(), ec.message().c_str());
        return 1;
    }
    // What the recorder creates from here on (its database with its log and index files,
    // its own log) holds device, phone and badge identities: for its user and group only.
    ::umask(027);
    qdrm::http::cloud::OrganizationConfig::m_organizationFilename = "organisation.recorder.json";
    qdrm::http::SetProgramAgentName(qdrm::kRecorderDisplayName);
    qdrm::lib::logger::Logger::SetLogToFile(true);
    // No file is touched before the start knows it is the only instance.
    qdrm::lib::logger::Logger::HoldFileLog();
    qdrm::lib::Callstack::m_mainPointer = reinterpret_cast<void*>(&main);
    qdrm::lib::CrashHandler::Init();
    qdrm::lib::CrashHandler::InitThread();

    const int status = qdrm::common::RunStartupGuarded([&] { return qdrm::RecorderMainStartup(argc, argv); });
    std::fflush(stdout);
    qdrm::lib::logger::Logger::Shutdown();
    return status;
}
