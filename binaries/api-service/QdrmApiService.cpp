#include "QdrmApiService.h"

#include "qdrmcommon/APIVersion.h"
#include "qdrmlib/CrashHandler.h"
#include "qdrmlib/FileSystemWatcher.h"
#include "qdrmlib/Log.h"
#include "qdrmlib/ServiceUserManager.h"
#include "qdrmlib/TaskManager.h"
#include "qdrmlib/TimerManager.h"
#include "qdrmlib/Watchdog.h"

namespace qdrm {

bool QdrmApiService::OnStart(int /*argc*/, char** /*argv*/) {
    QDRM_LOG_INFO("%s %s starting", kProgramName, api::APIVersion::GetSemanticVersion());
    lib::CrashHandler::Init();

    // Each only when absent; the pool brings the watchdog with it.
    lib::TaskManager::CreateOnce(kWorkerThreads);
    lib::TimerManager::CreateOnce();
    service::ServiceUserManager::CreateOnce();

    // Its file is watched from this thread on; it needs the pool and the timers.
    if (auto* logger = lib::logger::default_logger()) logger->EnableLoggingConfig();
    return true;
}

void QdrmApiService::OnStop() {
    // Nothing new may start while the pieces go, in the reverse order of their making.
    lib::FileSystemWatcher::ShutdownAllInstances();
    lib::TaskManager::m_shuttingDown.store(true);
    if (auto* timers = lib::TimerManager::Instance()) timers->Shutdown();
    lib::TimerManager::Destroy();
    if (auto* pool = lib::TaskManager::Instance()) pool->Shutdown();
    lib::TaskManager::Destroy();
    service::ServiceUserManager::Destroy();
    lib::Watchdog::Destroy();
    QDRM_LOG_INFO("%s stopped", kProgramName);
}

}  // namespace qdrm
