#include "qdrmapiservice/QdrmApiService.h"

#include "qdrmapi/core/Core.h"
#include "qdrmcommon/APIVersion.h"
#include "qdrmlib/Log.h"
#include "qdrmlib/Service.h"

namespace qdrm {

namespace {

void StopCore() {
    if (auto* core = api::Core::Instance()) {
        core->Shutdown(false);
        api::Core::Destroy();
    }
}

}  // namespace

bool QdrmApiService::OnStart(int argc, char** argv) {
    QDRM_LOG_INFO("%s %s starting", kProgramName, api::APIVersion::GetSemanticVersion());
    if (!api::Core::CreateOnce(kWorkerThreads).Init(argc, argv)) {
        m_startRefused = true;
        if (service::Service::m_apiService) service::Service::m_apiService->EndRunLoop();
        return false;
    }
    QDRM_LOG_INFO("%s running", kProgramName);
    return true;
}

void QdrmApiService::OnStop() { StopCore(); }
void QdrmApiService::OnPause() { StopCore(); }
void QdrmApiService::OnShutdown() { StopCore(); }

void QdrmApiService::OnContinue() { api::Core::CreateOnce(4).Init(true, true, true, false); }

}  // namespace qdrm
