#pragma once
// The root of the API service: creates every process-wide object of the service in a
// fixed order when the service starts and destroys them in a fixed order when it
// stops, and refuses to start beside another instance that answers on the API port.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "qdrmlib/Callbacks.h"
#include "qdrmlib/Singleton.h"
#include "qdrmlib/ThreadBits.h"

namespace qdrm::http {
class SocketConnectionFactoryInterface;
}
namespace qdrm::lib {
class StatusConsoleServer;
}

namespace qdrm::api {

class USBTreeHotPlug;
class SimulatedRack;
class LocalDevice;
class FirmwareUpdateResult;

class Core : public lib::Singleton<Core> {
public:
    // `numThreads`: permanent workers of the job pool; above 65535 throws gsl::narrowing_error.
    explicit Core(std::uint64_t numThreads);
    ~Core() override;

    // The crash handler, once per process; later calls do nothing.
    static void InitCritical();
    // Init with discovery, the main and the network services, and no separate RFID.
    bool Init(int argc, char** argv);
    // Creates the service's objects in their order: `discovery` the hub discovery,
    // `mainServices` the logging configuration and the battery monitor, `networkServices`
    // the cloud service, telnet console and API server, `rfid` the RFID manager even
    // without the main and network services. False, with nothing created, only when
    // another instance answers on the API port.
    bool Init(bool discovery, bool mainServices, bool networkServices, bool rfid);
    // False when another instance of this program answers on the API port and this one,
    // started from the console, must not start. Under the service manager nobody is asked:
    // the settings folder's lock has decided already.
    static bool TerminateBundledAPI();
    // Tears everything down, once. Asked on a pool worker it hands the work to the thread
    // "Core::Shutdown" and returns at once; asked again elsewhere while it runs, it waits
    // for the end. `forced` ends the process with status 0 afterwards.
    void Shutdown(bool forced);

    // The service is stopping: waits and jobs give up.
    bool IsShuttingDown() const { return m_shuttingDown.load(); }

    const std::uint16_t m_numThreads;
    std::atomic<bool> m_shuttingDown{false};
    // Set by Shutdown once every step has run.
    bool m_shutdownDone = false;
    // The last step ends logging; a test program that logs on afterwards clears it.
    bool m_endLoggingAtShutdown = true;
    // Makes the API server's object for each client connection.
    std::shared_ptr<http::SocketConnectionFactoryInterface> m_factory;
    // The system's USB hot-plug events, fed to the USB tree; kept until the tree goes.
    std::unique_ptr<USBTreeHotPlug> m_usbHotPlug;
    // In place of the system's events when the USB tree comes from a fixture file.
    std::unique_ptr<SimulatedRack> m_simulatedRack;
    // The telnet status console; none while its port is 0.
    std::unique_ptr<lib::StatusConsoleServer> m_statusConsole;
    // Hear every step of every hub's firmware update, and its end, on the update's thread.
    lib::Callbacks<std::function<void(const LocalDevice*, const FirmwareUpdateResult&)>> m_firmwareUpdateCallbacks;

private:
    void ShutdownSteps();

    // Guards m_shutdownDone and the start of the shutdown thread.
    std::mutex m_shutdownMutex;
    std::condition_variable m_shutdownCondition;
    bool m_shutdownThreadStarted = false;
    lib::ThreadBits m_shutdownThread{"Core::Shutdown"};
};

}  // namespace qdrm::api
