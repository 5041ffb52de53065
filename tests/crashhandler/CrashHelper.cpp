// Crashes in the way its second argument names, with the crash handler installed and
// its folders (log file, crash reports) in the folder given first. It runs as a console
// program unless NOTIFY_SOCKET names a service manager.
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string_view>
#include <thread>

#include "qdrmlib/CrashHandler.h"
#include "qdrmlib/Log.h"
#include "qdrmlib/ServiceInstaller.h"
#include "qdrmlib/Service_Linux.h"
#include "qdrmlib/Settings.h"
#include "qdrmlib/TaskManager.h"
#include "qdrmlib/Watchdog.h"

using namespace qdrm;

// The crash path logs and writes files from the signal handler on purpose (best effort,
// bounded in time); under ThreadSanitizer that is not a finding.
extern "C" const char* __tsan_default_options() { return "report_signal_unsafe=0"; }

// Exported and never inlined, so that the report's stack names them. The sanitizers
// would stop the write before it faults.
__attribute__((noinline, no_sanitize("address", "undefined", "thread"))) void WriteThroughNull(volatile int* where) {
    *where = 1;
}

__attribute__((noinline)) int RecurseForever(int depth) {
    if (depth < 0) return 0;  // never: the stack runs out first
    volatile char frame[512];
    frame[0] = static_cast<char>(depth);
    return RecurseForever(depth + 1) + frame[0];
}

namespace {

// Runs `crash` as a pool job, then a second job on the same (only) worker.
int CrashInPoolJob(void (*crash)()) {
    lib::TaskManager::Create(1);
    std::atomic<bool> after{false};
    lib::TaskManager::Add([crash] { crash(); }, "Crashing job");
    lib::TaskManager::Add([&after] { after = true; }, "Job after the crash");
    for (int i = 0; i < 10000 && !after; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    lib::TaskManager::Destroy();
    lib::Watchdog::Destroy();
    if (!after) return 3;
    std::printf("survived\n");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    const std::filesystem::path folder = argv[1];
    const std::string_view mode = argv[2];
    lib::Settings::m_settingsPath = folder;
    lib::Settings::m_loggingPath = folder;
    lib::Settings::m_crashReportFolder = folder / "crash-reports";
    lib::logger::Logger::SetLogToFile(true);
    QDRM_LOG_INFO("crash-helper %s", argv[2]);
    lib::CrashHandler::Init();

    boost::system::error_code ec;
    service::ServiceInstaller installer("crash-helper", ec);
    if (std::getenv("NOTIFY_SOCKET") != nullptr) {
        auto service = std::make_unique<service::Service_Linux>(installer, true, true, false);
        service->m_checkedIn = service->ServiceManagerCheckIn(ec);
        service::Service::m_apiService = std::move(service);
    }

    int status = 2;
    if (mode == "pool") {
        status = CrashInPoolJob([] { WriteThroughNull(nullptr); });
    } else if (mode == "overflow") {
        status = CrashInPoolJob([] { RecurseForever(0); });
    } else if (mode == "thread") {
        std::thread([] { WriteThroughNull(nullptr); }).join();
        status = 4;
    } else if (mode == "assert") {
        QDRM_ASSERT(mode == "no assertion");
    }
    service::Service::m_apiService.reset();
    lib::logger::Logger::Shutdown();
    return status;
}
