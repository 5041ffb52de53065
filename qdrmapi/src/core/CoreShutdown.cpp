// The stop of the API service: every process-wide object, in this order. The steps of
// subsystems still to come are marked where they belong.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "LogSections.h"
#include "qdrmapi/battery/BatteryMonitor.h"
#include "qdrmapi/cloud/CloudNotificationService.h"
#include "qdrmapi/core/Core.h"
#include "qdrmapi/discovery/CoreDiscovery.h"
#include "qdrmapi/jsonrpc/DaemonHandleManager.h"
#include "qdrmapi/rfid/RFIDManager.h"
#include "qdrmapi/usb/SimulatedRack.h"
#include "qdrmapi/usb/USBTree.h"
#include "qdrmapi/usb/USBTreeHotPlug.h"
#include "qdrmhttp/server/SocketConnection.h"
#include "qdrmlib/ClientWork.h"
#include "qdrmlib/FileSystemWatcher.h"
#include "qdrmlib/GUIDManager.h"
#include "qdrmlib/Log.h"
#include "qdrmlib/Service.h"
#include "qdrmlib/ServiceUserManager.h"
#include "qdrmlib/Settings.h"
#include "qdrmlib/TaskManager.h"
#include "qdrmlib/TimerManager.h"
#include "qdrmlib/Watchdog.h"
#include "qdrmlib/console/StatusConsoleServer.h"

namespace qdrm::api {

namespace {

// A running request ends at its next step: a hub command line waits up to a few seconds.
constexpr auto kClientWorkWait = std::chrono::seconds(30);

// One step: only for an object that exists, between its two log lines.
template <typename Work>
void Step(bool exists, const char* text, Work&& work) {
    if (!exists) return;
    QDRM_LOG_DEBUG(kCoreSection, "%s", text);
    work();
    QDRM_LOG_DEBUG(kCoreSection, "%s - DONE", text);
}

// An object that running work still uses when the service stops stays to the end of the
// process: it is held here, so that a leak check at the exit finds it kept, not lost.
void KeepToTheEnd(const void* object) {
    static std::mutex mutex;
    static auto* const kept = new std::vector<const void*>();
    std::lock_guard lock(mutex);
    kept->push_back(object);
}

}  // namespace

void Core::Shutdown(bool forced) {
    lib::FileSystemWatcher::ShutdownAllInstances();
    lib::TaskManager::m_shuttingDown.store(true);
    // Every wait looks again at the flag, and ends.
    lib::WaitSignal::NotifyAll();

    // A worker never tears down the pool it runs on.
    if (lib::TaskManager::Instance() && lib::TaskManager::IsTaskManagerThread()) {
        std::lock_guard lock(m_shutdownMutex);
        if (m_shutdownThreadStarted) return;
        m_shutdownThreadStarted = true;
        // A stop whose thread could not be made is left to the next call, which tries again.
        if (!m_shutdownThread.Start([this, forced] { Shutdown(forced); })) {
            m_shutdownThreadStarted = false;
            QDRM_LOG_ERROR("Core::Shutdown could not make its thread; the next stop tries again");
        }
        return;
    }

    if (m_shuttingDown.exchange(true)) {
        // Whoever destroys the Core after this call must find the teardown finished.
        std::unique_lock lock(m_shutdownMutex);
        m_shutdownCondition.wait(lock, [this] { return m_shutdownDone; });
        return;
    }

    QDRM_LOG_DEBUG(kCoreSection, "Core::Shutdown");
    // A wait on a hub ends once the core stops.
    lib::WaitSignal::NotifyAll();
    ShutdownSteps();
    QDRM_LOG_DEBUG(kCoreSection, "Core::Shutdown - Shutdown logging");
    if (m_endLoggingAtShutdown) lib::logger::Logger::Shutdown();

    if (forced) {
        QDRM_LOG_DEBUG(kCoreSection, "Core::Shutdown - Forced exit");
        // Other threads (the main loop among them) still run: no exit handlers, but
        // nothing unsaved is lost.
        if (auto* settings = lib::Settings::Instance(); settings && settings->IsDirty()) {
            boost::system::error_code ec;
            settings->SaveSettingsImpl(ec);
        }
        std::fflush(nullptr);
        std::_Exit(0);
    }
    {
        std::lock_guard lock(m_shutdownMutex);
        m_shutdownDone = true;
    }
    m_shutdownCondition.notify_all();
}

void Core::ShutdownSteps() {
    Step(m_statusConsole != nullptr, "Core::Shutdown - Shutdown CoreStatusConsole", [this] {
        m_statusConsole->Shutdown();
        m_statusConsole.reset();
    });
    // The readers' ports close before the clients that listen to them go.
    Step(RFIDManager::Instance() != nullptr, "Core::Shutdown - Shutdown RFDIDManager", [] { RFIDManager::Destroy(); });
    auto* server = http::SocketConnection::Instance();
    Step(server != nullptr, "Core::Shutdown - Shutdown SocketConnection", [server] {
        // Nothing is read from here on. The clients' queued requests are dropped (no worker
        // would take them now) and their running ones end at their next step: none may
        // hold a session when the network goes, nor use a hub when the hubs go.
        server->Shutdown();
        if (auto* pool = lib::TaskManager::Instance()) pool->DropQueuedJobs();
        if (lib::ClientWork::WaitUntilNoneHeld(kClientWorkWait)) {
            http::SocketConnection::Destroy();
        } else {
            // The network a running request still holds stays to the end of the process.
            QDRM_LOG_ERROR("Core::Shutdown - Requests of clients still running: the SocketConnection is kept");
            KeepToTheEnd(http::SocketConnection::Release());
        }
    });
    // The clients' hub handles go before the hubs they hold.
    Step(DaemonHandleManager::Instance() != nullptr, "Core::Shutdown - Shutdown DaemonHandleManager",
         [] { DaemonHandleManager::Destroy(); });
    auto* battery = BatteryMonitor::Instance();
    Step(battery != nullptr, "Core::Shutdown - Shutdown BatteryMonitor", [battery] { battery->Shutdown(); });
    auto* cloud = CloudNotificationService::Instance();
    Step(cloud != nullptr, "Core::Shutdown - Shutdown CloudNotificationService", [cloud] {
        // A handler still waiting for the cloud keeps the service it runs in, to the end.
        if (cloud->Shutdown())
            CloudNotificationService::Destroy();
        else
            KeepToTheEnd(CloudNotificationService::Release());
    });
    auto* discovery = CoreDiscovery::Instance();
    Step(discovery != nullptr, "Core::Shutdown - Shutdown devices", [discovery] { discovery->Shutdown(); });
    Step(true, "Core::Shutdown - Shutdown platform", [this] {
        // The USB and serial-port notifications.
        if (m_usbHotPlug) m_usbHotPlug->Stop();
        if (m_simulatedRack) m_simulatedRack->Close();
    });

    // No timer fires from here on. The manager itself stays until the pool's workers
    // are gone: a running job may still add, move or drop a timer.
    auto* timers = lib::TimerManager::Instance();
    Step(timers != nullptr, "Core::Shutdown - Shutdown TimerManager", [timers] { timers->Shutdown(); });

    bool workersLeft = false;
    auto* pool = lib::TaskManager::Instance();
    Step(pool != nullptr, "Core::Shutdown - Shutdown TaskManager", [pool, &workersLeft] {
        pool->Shutdown();
        workersLeft = pool->m_numRunningThreads.load() != 0;
        lib::TaskManager::Destroy();
    });
    // No job of the USB tree runs any more; its timers go while the timer manager exists.
    // A scan's last restart of the notifications has ended too.
    if (!workersLeft) {
        BatteryMonitor::Destroy();
        CoreDiscovery::Destroy();
        m_usbHotPlug.reset();
        m_simulatedRack.reset();
        USBTree::Destroy();
    }
    if (!workersLeft)
        lib::TimerManager::Destroy();
    else
        QDRM_LOG_ERROR("Core::Shutdown - Jobs still running: the TimerManager is kept");

    // No job changes a setting any more: the last save, whose failure is logged while
    // logging still runs.
    Step(true, "Core::Shutdown - Save settings", [] {
        if (auto* settings = lib::Settings::Instance()) settings->SaveBeforeStop();
    });

    Step(service::ServiceUserManager::Instance() != nullptr, "Core::Shutdown - Shutdown ServiceUserManager",
         [] { service::ServiceUserManager::Destroy(); });
    Step(lib::Watchdog::Instance() != nullptr, "Core::Shutdown - Shutdown Watchdog", [] { lib::Watchdog::Destroy(); });

    const auto& service = service::Service::m_apiService;
    Step(service && service->m_checkedIn, "Core::Shutdown - Shutdown Service", [&service] { service->EndRunLoop(); });

    lib::GUIDManager::Destroy();
}

}  // namespace qdrm::api
