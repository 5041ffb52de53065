/*
 * Supplies what several JSON-RPC methods share: the permission scopes, a delayed exit of the
 * process, and the building of two kinds of answer. The exit runs as a task manager job, so the
 * caller can finish its reply first. The validation answer takes its figures from that same task
 * manager and turns high ones into warnings, while the USB answer is built purely from the
 * controller list passed in.
 */
#include "qdrmapi/jsonrpc/JsonHelpers.h"

#include <cstdio>
#include <exception>
#include <thread>

#include "qdrmapi/core/Core.h"
#include "qdrmapi/usb/USBNode.h"
#include "qdrmcommon/APIVersion.h"
#include "qdrmlib/Log.h"
#include "qdrmlib/Service.h"
#include "qdrmlib/TaskManager.h"

namespace qdrm::api {

const http::JWTScopeType JsonHelpers::SCOPE_API_NONE{};
const http::JWTScopeType JsonHelpers::SCOPE_API_READ{"API.Read"};
const http::JWTScopeType JsonHelpers::SCOPE_API_WRITE{"API.Write"};
const http::JWTScopeType JsonHelpers::SCOPE_API_ADMIN{"API.Admin"};
const http::JWTScopeType JsonHelpers::SCOPE_API_DFU{"API.DFU"};
// This and the next are references, not copies: a change to the admin scope changes what hub
// settings and firmware need too.
const http::JWTScopeType& JsonHelpers::SCOPE_HUB_SETTINGS = JsonHelpers::SCOPE_API_ADMIN;
const http::JWTScopeType& JsonHelpers::SCOPE_FIRMWARE = JsonHelpers::SCOPE_API_ADMIN;

namespace {

// Long enough for the reply to be written before the service goes.
constexpr auto kExitDelay = std::chrono::milliseconds(100);

// Blocks its worker for the delay before stopping anything. With neither a service nor a core
// present, it only logs.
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

// The format must hold exactly one %zu, which the cast matches. Text beyond 255 characters is cut.
// The warnings member is touched only here, so an answer without warnings has none.
void AddWarning(json::ValueReference object, const char* format, std::uint64_t figure) {
    char text[256];
    std::snprintf(text, sizeof text, format, static_cast<std::size_t>(figure));
    object["warnings"].push_back(text);
}

}  // namespace

void JsonHelpers::QueueServiceExit() {
    try {
        lib::TaskManager::Add(Exit, "qdrm_exit");
    } catch (const std::exception&) {
        // The client has its answer already; nothing more can be done.
    }
}

// Without a pool the figures keep their initial values and the answer is still written. The
// counters are loaded one after another, so they may not all belong to the same instant.
void JsonHelpers::PrepareValidationResponse(json::ValueReference object) {
    PoolFigures figures;
    if (const lib::TaskManager::Hold pool; pool) {
        figures.runningJobs = pool->m_numRunningJobs.load();
        figures.workers = pool->m_numRunningThreads.load();
        figures.permanentWorkers = pool->m_numThreads;
        figures.mostWorkers = pool->m_maxRunningThreads.load();
    }
    PrepareValidationResponse(object, figures);
}

void JsonHelpers::PrepareValidationResponse(json::ValueReference object, const PoolFigures& figures) {
    // A null version is written as JSON null, so the member is present in either case.
    if (const char* version = APIVersion::GetSemanticVersion())
        object["Version"] = version;
    else
        object["Version"].GetValue().SetNull();
    // The limit itself is allowed: 20 running jobs give no warning, 21 do.
    if (figures.runningJobs > 20)
        AddWarning(object, "There are an excessive number of tasks running (%zu)", figures.runningJobs);
    if (figures.workers > 2 * figures.permanentWorkers)
        AddWarning(object, "There are an excessive number of tasks running (%zu)", figures.runningJobs);
    if (figures.mostWorkers > 50)
        AddWarning(object, "Temporary worker count exceeded recommended levels (%zu)", figures.mostWorkers);
    // Set whatever the warnings say; they inform the client but do not make the answer invalid.
    object["Valid"] = true;
}

// Appends one entry per controller, in the order given, and leaves elements already in the array
// alone.
void JsonHelpers::GetUSBEndpointsStatistics(json::ValueReference array,
                                            const std::vector<USBTree::HostControllerEndpointInfo>& controllers) {
    for (const auto& controller : controllers) {
        json::ValueReference entry = array.push_back();
        json::ValueReference info = entry["info"];
        info["description"] = controller.description;
        info["locationId"] = static_cast<std::uint32_t>(controller.locationID);
        // Zero counts as not known and is left out. The outer test avoids an empty object: limit 0
        // with peak 4096 writes just the peak, and two zeros write nothing.
        if (controller.memoryLimit != 0 || controller.peakMemoryUsage != 0) {
            json::ValueReference memory = info["endpoint-memory"];
            if (controller.memoryLimit != 0) memory["limit"] = controller.memoryLimit;
            if (controller.peakMemoryUsage != 0) memory["peak-usage"] = controller.peakMemoryUsage;
        }
        if (controller.hub) {
            json::ValueReference hub = entry["hub"];
            hub["description"] = controller.hub->m_description;
            hub["serialNumber"] = controller.hub->m_serialNumber;
        }
        json::ValueReference usage = entry["usage"];
        usage["usb2"]["endpoints"] = controller.usb2EndpointsOpen;
        usage["usb2"]["memory"] = controller.usb2EndpointMemory;
        usage["usb3"]["endpoints"] = controller.usb3EndpointsOpen;
        usage["usb3"]["memory"] = controller.usb3EndpointMemory;
        // Widened before the addition, so the sum is made in 64 bits: 2,000,000,000 +
        // 2,000,000,000 gives 4,000,000,000, which a signed 32-bit sum could not hold.
        usage["total"]["endpoints"] =
            static_cast<std::int64_t>(controller.usb2EndpointsOpen) + controller.usb3EndpointsOpen;
        usage["total"]["memory"] = static_cast<std::int64_t>(controller.usb2EndpointMemory) + controller.usb3EndpointMemory;
    }
}

}  // namespace qdrm::api
