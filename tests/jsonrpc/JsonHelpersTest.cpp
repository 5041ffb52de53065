/*
 * Compares, character for character, the compact JSON that two reply builders write: the health
 * check and the USB endpoint statistics. Each test makes a document, hands a reference to it to
 * the builder and turns the document into text, so member order and left-out members count as much
 * as values. The health check is tested twice, first with pool figures passed in and then with the
 * figures of a pool that the test starts. That second test touches process-wide objects, so it has
 * to take them down and put the shutdown flag back before other tests run.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "qdrmapi/jsonrpc/JsonHelpers.h"
#include "qdrmapi/usb/USBNode.h"
#include "qdrmlib/TaskManager.h"
#include "qdrmlib/Watchdog.h"
#include "qdrmlib/json/JsonText.h"

namespace {

using qdrm::api::JsonHelpers;

// The reference writes through to the document, so the text is taken from the document after the
// builder returns.
std::string Validation(const JsonHelpers::PoolFigures& figures) {
    qdrm::json::DocumentCreator document;
    JsonHelpers::PrepareValidationResponse(qdrm::json::ValueReference(document), figures);
    return qdrm::json::ToString(document.GetDocument(), false);
}

TEST(JsonHelpers, TheHealthCheckWarnsOfAPoolUnderPressureAndIsAlwaysValid) {
    const std::string tasks = R"x("There are an excessive number of tasks running (21)")x";
    struct Case {
        JsonHelpers::PoolFigures figures;  // running jobs, workers, permanent workers, most workers
        std::string warnings;              // the array's elements, or empty when there is none
    };
    for (const Case& c : {
             // The quiet cases sit right at the limits: 20 running jobs pass and 21 warn, a
             // most-workers figure of 50 passes and 51 warns. The count in a warning's text is the
             // figure that was passed in.
             Case{{3, 12, 12, 14}, ""},
             Case{{20, 24, 12, 50}, ""},
             Case{{21, 12, 12, 12}, tasks},
             // Both tests hold: the same text twice.
             Case{{21, 25, 12, 25}, tasks + "," + tasks},
             Case{{2, 12, 12, 51}, R"x("Temporary worker count exceeded recommended levels (51)")x"},
         }) {
        // Without warnings the whole member is missing from the expected text, not present as an
        // empty array.
        const std::string warnings = c.warnings.empty() ? "" : R"("warnings":[)" + c.warnings + "],";
        EXPECT_EQ(Validation(c.figures), R"({"Version":"3.24.0-beta+110",)" + warnings + R"("Valid":true})")
            << c.figures.runningJobs << " " << c.figures.workers;
    }
}

TEST(JsonHelpers, TheHealthCheckReadsTheRunningPool) {
    qdrm::lib::TaskManager::Create(3);
    qdrm::json::DocumentCreator document;
    // With no figures passed, the builder takes them from the running pool, so the pool must exist
    // here. The finished document no longer needs it and is compared after the pool is gone.
    JsonHelpers::PrepareValidationResponse(qdrm::json::ValueReference(document));
    qdrm::lib::TaskManager::Destroy();
    qdrm::lib::Watchdog::Destroy();
    // The stopped pool leaves the process-wide flag set; nothing else here stops.
    qdrm::lib::TaskManager::m_shuttingDown.store(false);
    EXPECT_EQ(qdrm::json::ToString(document.GetDocument(), false), R"({"Version":"3.24.0-beta+110","Valid":true})");
}

TEST(JsonHelpers, EndpointStatisticsShowOneEntryPerControllerWithOnlyTheFiguresItHas) {
    auto hub = std::make_shared<qdrm::api::USBNode>();
    hub->m_description = "Thunderbolt Dock";
    hub->m_serialNumber = "TB1234";
    // The three entries cover a controller with all figures, one behind a hub with a limit but no
    // peak, whose text lacks peak-usage, and one left at its defaults, whose text has no
    // endpoint-memory at all.
    std::vector<qdrm::api::USBTree::HostControllerEndpointInfo> controllers(3);
    controllers[0].description = "XHCI Root";
    // The location is written as a decimal number: 0x01000000 becomes 16777216.
    controllers[0].locationID = 0x01000000;
    controllers[0].memoryLimit = 1048576;
    controllers[0].peakMemoryUsage = 65536;
    controllers[0].usb2EndpointsOpen = 3;
    controllers[0].usb2EndpointMemory = 12288;
    controllers[0].usb3EndpointsOpen = 2;
    controllers[0].usb3EndpointMemory = 16384;
    controllers[1].description = "Dock Controller";
    controllers[1].locationID = 0x02000000;
    controllers[1].hub = hub;
    controllers[1].memoryLimit = 524288;
    // A controller that is not XHCI keeps the report's defaults.

    qdrm::json::DocumentCreator document;
    qdrm::json::ValueReference array(document);
    array.GetValue().SetArray();
    // An empty list adds nothing, so the array made above stays as it is and is used again for the
    // real entries. The totals in their text are sums: 3 + 2 gives 5 endpoints, 12288 + 16384
    // gives 28672 bytes.
    JsonHelpers::GetUSBEndpointsStatistics(array, {});
    EXPECT_EQ(qdrm::json::ToString(document.GetDocument(), false), "[]");
    JsonHelpers::GetUSBEndpointsStatistics(array, controllers);
    EXPECT_EQ(qdrm::json::ToString(document.GetDocument(), false),
              R"([{"info":{"description":"XHCI Root","locationId":16777216,)"
              R"("endpoint-memory":{"limit":1048576,"peak-usage":65536}},)"
              R"("usage":{"usb2":{"endpoints":3,"memory":12288},"usb3":{"endpoints":2,"memory":16384},)"
              R"("total":{"endpoints":5,"memory":28672}}},)"
              R"({"info":{"description":"Dock Controller","locationId":33554432,"endpoint-memory":{"limit":524288}},)"
              R"("hub":{"description":"Thunderbolt Dock","serialNumber":"TB1234"},)"
              R"("usage":{"usb2":{"endpoints":0,"memory":0},"usb3":{"endpoints":0,"memory":0},)"
              R"("total":{"endpoints":0,"memory":0}}},)"
              R"({"info":{"description":"","locationId":4294967295},)"
              R"("usage":{"usb2":{"endpoints":0,"memory":0},"usb3":{"endpoints":0,"memory":0},)"
              R"("total":{"endpoints":0,"memory":0}}}])");
}

}  // namespace
