#include "qdrmapiservice/QdrmApiService.h"

#include "qdrmapi/core/Core.h"
#include "qdrmcommon/APIVersion.h"
#include "qdrmlib/Log.h"
#include "qdrmlib/Logger.h"
#include "qdrmlib/ProgramPages.h"
#include "qdrmlib/Service.h"

namespace qdrm {

namespace {

void StopCore() {
    if (auto* core = api::Core::Instance()) {
        QDRM_LOG_INFO("%s stopping", QdrmApiService::kProgramName);
        // The program logs how it ended after the core is gone, and then ends logging.
        core->m_endLoggingAtShutdown = false;
        core->Shutdown(false);
        api::Core::Destroy();
    }
}

}  // namespace

void QdrmApiService::RefuseStart() {
    lib::logger::Logger::DiscardFileLog();
    m_startRefused = true;
    if (const auto& service = service::Service::m_apiService) service->EndRunLoop();
}

bool QdrmApiService::OnStart(int argc, char** argv) {
    // Before anything touches the log (held until now) or the settings.
    pid_t holder = 0;
    const FolderLock lock = TakeSettingsFolder(holder);
    if (lock == FolderLock::Held) return StartInSettingsFolder(argc, argv);
    if (lock == FolderLock::Failed || !WaitForSettingsFolder(holder)) RefuseStart();
    return false;
}

bool QdrmApiService::StartInSettingsFolder(int argc, char** argv) {
    QDRM_LOG_INFO("%s %s starting", kProgramName, api::APIVersion::GetSemanticVersion());
    if (!api::Core::CreateOnce(kWorkerThreads).Init(argc, argv)) {
        RefuseStart();
        return false;
    }
    // Start-up ran through much of the program once; idling needs little of it.
    const std::size_t released = lib::ReleaseReadOnlyPages();
    QDRM_LOG_DEBUG("api.core", "Handed back %zu KiB of the program's start-up pages", released / 1024);
    QDRM_LOG_INFO("%s running", kProgramName);
    return true;
}

void QdrmApiService::OnStop() {
    m_folderWait.Cancel();
    // The folder's log is another instance's while this start never took the folder,
    // however it ends: nothing held is written, nor is any line of the stop.
    if (!m_folderLock.Held()) lib::logger::Logger::DiscardFileLog();
    StopCore();
}
void QdrmApiService::OnPause() { StopCore(); }
void QdrmApiService::OnShutdown() { OnStop(); }

void QdrmApiService::OnContinue() { api::Core::CreateOnce(4).Init(true, true, true, false); }

}  // namespace qdrm
