#pragma once
// What the JSON-RPC and the REST API share: the scopes their tables require, the stop of
// the service, the body of the health check, the endpoint figures of the USB host
// controllers and the service's details.
#include <cstdint>
#include <vector>

#include "qdrmapi/usb/USBTree.h"
#include "qdrmhttp/server/JWTScopeType.h"
#include "qdrmlib/json/ValueReference.h"

namespace qdrm::api {

class JsonHelpers {
public:
    // Needs no grant.
    static const http::JWTScopeType SCOPE_API_NONE;
    static const http::JWTScopeType SCOPE_API_READ;
    static const http::JWTScopeType SCOPE_API_WRITE;
    static const http::JWTScopeType SCOPE_API_ADMIN;
    static const http::JWTScopeType SCOPE_API_DFU;
    // The acts that need one scope on every route, REST and JSON-RPC alike: changing a
    // hub's stored settings (the settings route, and a command script that changes them),
    // and the firmware store and hub updates.
    static const http::JWTScopeType& SCOPE_HUB_SETTINGS;
    static const http::JWTScopeType& SCOPE_FIRMWARE;

    // Stops the service in order about 100 ms from now (a pool job named "qdrm_exit"),
    // so that the client's reply goes out first.
    static void QueueServiceExit();

    // The job pool's figures that the health check judges.
    struct PoolFigures {
        std::uint64_t runningJobs = 0;
        std::uint64_t workers = 0;
        std::uint64_t permanentWorkers = 0;
        std::uint64_t mostWorkers = 0;
    };
    // The health check of the running pool ({} figures without one): "Version", the
    // "warnings" when there are any, and "Valid" (always true).
    static void PrepareValidationResponse(json::ValueReference object);
    static void PrepareValidationResponse(json::ValueReference object, const PoolFigures& figures);
    // Appends one object per host controller, in the report's order.
    static void GetUSBEndpointsStatistics(json::ValueReference array,
                                          const std::vector<USBTree::HostControllerEndpointInfo>& controllers);
};

}  // namespace qdrm::api
