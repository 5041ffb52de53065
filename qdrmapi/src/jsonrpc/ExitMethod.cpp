// qdrm_exit: the service stops a moment after the reply has gone out.
#include <exception>
#include <thread>

#include "qdrmapi/core/Core.h"
#include "qdrmapi/jsonrpc/JsonRpcApi.h"
#include "qdrmlib/Log.h"
#include "qdrmlib/Service.h"
#include "qdrmlib/TaskManager.h"

namespace qdrm::api {

namespace {

// Long enough for the reply to be written before the service goes.
constexpr auto kExitDelay = std::chrono::milliseconds(100);

void Exit() {
    std::this_thread::sleep_for(kExitDelay);
    QDRM_LOG_INFO("Exiting...");
    if (const auto& service = service::Service::m_apiService) {
        // The main loop ends and the service framework stops the service in order.
        service->Restart();
    } else if (Core* core = Core::Instance()) {
        // Without the framework the core itself stops in order and ends the process.
        core->Shutdown(true);
    }
}

}  // namespace

void JsonRpcApi::qdrm_exit(json::ValueReference reply, json::ConstValueReference) {
    QDRM_LOG_INFO("qdrm_exit requested");
    reply["result"] = true;
    try {
        lib::TaskManager::Add(Exit, "qdrm_exit");
    } catch (const std::exception&) {
        // The reply stays true: the client asked, and nothing more can be done.
    }
}

}  // namespace qdrm::api
