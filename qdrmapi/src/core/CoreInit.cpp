// The start of the API service: every process-wide object, in this order. The steps of
// subsystems still to come are marked where they belong.
#include "LogSections.h"
#include "qdrmapi/battery/BatteryMonitor.h"
#include "qdrmapi/cloud/CloudNotificationService.h"
#include "qdrmapi/console/CoreStatusConsole.h"
#include "qdrmapi/core/Core.h"
#include "qdrmapi/core/ProtectedCommandKey.h"
#include "qdrmapi/device/ICoreStatus.h"
#include "qdrmapi/discovery/CoreDiscovery.h"
#include "qdrmapi/jsonrpc/DaemonHandleManager.h"
#include "qdrmapi/rest/RestfulAPIFactory.h"
#include "qdrmapi/rfid/RFIDManager.h"
#include "qdrmapi/usb/SimulatedRack.h"
#include "qdrmapi/usb/USBTree.h"
#include "qdrmapi/usb/USBTreeHotPlug.h"
#include "qdrmhttp/certificate/CertificateStoreSecurity.h"
#include "qdrmhttp/server/SocketConnection.h"
#include "qdrmlib/GUIDManager.h"
#include "qdrmlib/Log.h"
#include "qdrmlib/Service.h"
#include "qdrmlib/ServiceInstaller.h"
#include "qdrmlib/ServiceUserManager.h"
#include "qdrmlib/SettingKeys.h"
#include "qdrmlib/Settings.h"
#include "qdrmlib/TaskManager.h"
#include "qdrmlib/TimerManager.h"
#include "qdrmlib/Watchdog.h"
#include "qdrmlib/console/StatusConsoleServer.h"
#include "qdrmlib/json/ValueCopy.h"
#include "qdrmplatform/disk/InMemoryDiskInformation.h"
#include "qdrmplatform/disk/LinuxDiskInformation.h"
#include "qdrmplatform/registry/LinuxRegistry.h"

namespace qdrm::api {

namespace {

constexpr const char* kGUIDName = "quendarium-hub-api";
constexpr int kNetworkThreads = 8;

// What hub code asks of the core, whether it is shutting down, and tells it: the
// progress of firmware updates, for the core's listeners.
class CoreStatus : public ICoreStatus {
public:
    explicit CoreStatus(const Core& core) : m_core(core) {}
    bool IsShuttingDown() const override { return m_core.IsShuttingDown(); }
    void OnFirmwareUpdateProgress(const LocalDevice& hub, const FirmwareUpdateResult& result) override {
        m_core.m_firmwareUpdateCallbacks.Notify(&hub, result);
    }

private:
    const Core& m_core;
};

// The install options of the running service: its API and telnet ports.
service::InstallOptions InstalledOptions() {
    const auto& service = service::Service::m_apiService;
    return service ? service->m_installer.m_options : service::InstallOptions{};
}

// The largest "client-queue-limit-mib" taken; a larger one is taken as this.
constexpr int kMaxClientQueueMiB = 1024;

// The sessions' limits: "client-queue-limit-mib" (a whole number of MiB, 1 to
// kMaxClientQueueMiB) bounds the texts waiting for a client that reads none.
http::SessionTiming StoredSessionLimits() {
    http::SessionTiming limits;
    const json::ValueCopy mib = lib::Settings::CreateOnce().Get(lib::setting::kClientQueueLimitMiB.m_name);
    if (!mib->IsInt() || mib->GetInt() < 1) return limits;
    int taken = mib->GetInt();
    if (taken > kMaxClientQueueMiB) {
        QDRM_LOG_WARN("The setting \"client-queue-limit-mib\" of %d is taken as its largest, %d", taken,
                      kMaxClientQueueMiB);
        taken = kMaxClientQueueMiB;
    }
    limits.maxQueuedBytes = static_cast<std::size_t>(taken) << 20;
    return limits;
}

}  // namespace

bool Core::Init(bool discovery, bool mainServices, bool networkServices, bool rfid) {
    m_shuttingDown.store(false);
    // The log was held until now: a refused second start leaves the running one's alone.
    if (!TerminateBundledAPI()) {
        lib::logger::Logger::DiscardFileLog();
        return false;
    }
    lib::logger::Logger::ReleaseFileLog();
    InitCritical();

    lib::TaskManager::CreateOnce(m_numThreads);
    lib::TimerManager::CreateOnce();
    if (mainServices)
        if (auto* logger = lib::logger::default_logger()) logger->EnableLoggingConfig();
    lib::GUIDManager::CreateOnce(kGUIDName);
    QDRM_LOG_DEBUG(kCoreSection, "Core::Init - Start watchdog");
    lib::Watchdog::CreateOnce();
    QDRM_LOG_DEBUG(kCoreSection, "Core::Init - Start service user manager");
    service::ServiceUserManager::CreateOnce();

    ICoreStatus::SetCurrent(std::make_shared<CoreStatus>(*this));

    QDRM_LOG_DEBUG(kCoreSection, "Core::Init - Start USBTree");
    // A simulated rack when the environment names its fixture file; the system's sysfs otherwise.
    const std::filesystem::path rackFixture = SimulatedRack::FixtureFromEnvironment();
    std::shared_ptr<platform::InMemoryRegistry> rackRegistry;
    std::string rackText;
    USBTreePlatform platform;
    if (!rackFixture.empty() && !USBTree::Instance()) {
        rackRegistry = SimulatedRack::LoadRegistry(rackFixture, rackText);
        platform = USBTreePlatform{rackRegistry, std::make_shared<platform::InMemoryDiskInformation>()};
    } else {
        platform::LinuxRegistry::Options registry;
        registry.m_log = USBPlatformLog();
        platform = USBTreePlatform{std::make_shared<platform::LinuxRegistry>(std::move(registry)),
                                   std::make_shared<platform::LinuxDiskInformation>()};
    }
    auto& tree = USBTree::CreateOnce(std::move(platform));
    if ((mainServices && networkServices) || rfid) {
        QDRM_LOG_DEBUG(kCoreSection, "Core::Init - Start RFID Manager");
        RFIDManager::CreateOnce();
    }
    if (mainServices) {
        QDRM_LOG_DEBUG(kCoreSection, "Core::Init - Start BatteryMonitor");
        BatteryMonitor::CreateOnce();
    }
    if (discovery) {
        // The key pieces of protected hub commands (the outcome is logged, the pieces never).
        ProtectedCommandKey::LoadConfigured();
        QDRM_LOG_DEBUG(kCoreSection, "Core::Init - Start CoreDiscovery");
        CoreDiscovery::CreateOnce();
        QDRM_LOG_DEBUG(kCoreSection, "Core::Init - Start Device Discovery");
        // The hot-plug events: the devices present first, then every change, each
        // requesting a scan of the tree.
        if (rackRegistry) {
            if (!m_simulatedRack)
                m_simulatedRack = std::make_unique<SimulatedRack>(tree, rackRegistry, rackFixture, std::move(rackText));
        } else if (!m_usbHotPlug) {
            m_usbHotPlug = std::make_unique<USBTreeHotPlug>(tree);
            m_usbHotPlug->Start({});
        }
    }
    if (networkServices) {
        QDRM_LOG_DEBUG(kCoreSection, "Core::Init - Start CloudNotificationService");
        CloudNotificationService::CreateOnce(CloudServiceTiming::FromEnvironment());
        QDRM_LOG_DEBUG(kCoreSection, "Core::Init - Start Service");
        const service::InstallOptions options = InstalledOptions();
        if (options.m_telnetPort == 0) {
            QDRM_LOG_DEBUG(kCoreSection, "Core::Init - Telnet Service is disabled");
        } else {
            QDRM_LOG_DEBUG(kCoreSection, "Core::Init - Start Telnet Service");
            m_statusConsole = std::make_unique<lib::StatusConsoleServer>(
                options.m_telnetPort, [](int socket, lib::StatusConsoleServer& server) {
                    return std::unique_ptr<lib::StatusConsoleSession>(std::make_unique<CoreStatusConsole>(socket, server));
                });
        }
        QDRM_LOG_DEBUG(kCoreSection, "Core::Init - Start Daemon");
        m_factory = std::make_shared<RestfulAPIFactory>();
        http::ConnectionSecurity::Set(std::make_shared<http::CertificateStoreSecurity>());
        http::SocketConnection::Destroy();
        http::SocketConnection::Create(m_factory, options.m_port, kNetworkThreads, StoredSessionLimits());
        DaemonHandleManager::CreateOnce();
    }
    return true;
}

}  // namespace qdrm::api
