#include "QdrmApiService.h"

#include "qdrmcommon/APIVersion.h"
#include "qdrmlib/CrashHandler.h"
#include "qdrmlib/Log.h"

namespace qdrm {

bool QdrmApiService::OnStart(int /*argc*/, char** /*argv*/) {
    QDRM_LOG_INFO("%s %s starting", kProgramName, api::APIVersion::GetSemanticVersion());
    lib::CrashHandler::Init();
    return true;
}

void QdrmApiService::OnStop() { QDRM_LOG_INFO("%s stopped", kProgramName); }

}  // namespace qdrm
