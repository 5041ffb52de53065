#pragma once
// The service framework on Linux: systemd in place of a daemon check-in (Type=notify,
// readiness through NOTIFY_SOCKET) and a poll loop on the main thread. SIGTERM and
// SIGINT reach the main loop through a pipe; nothing else happens in the handler.
#include <atomic>
#include <memory>

#include "qdrmlib/Service.h"
#include "qdrmplatform/runloop/RunLoop.h"
#include "qdrmplatform/service/ServiceManager.h"

namespace qdrm::service {

class Service_Linux : public Service {
public:
    // Asks systemd unless another service manager is given.
    Service_Linux(ServiceInstaller& installer, bool flag1, bool flag2, bool flag3,
                  std::unique_ptr<platform::IServiceManager> manager = nullptr);
    ~Service_Linux() override;

    bool Run(boost::system::error_code& ec) override;
    bool Start(int argc, char** argv) override;
    bool RunOrDoConsole(int argc, char** argv, bool daemonOnly, boost::system::error_code& ec) override;
    void EndRunLoop() override;
    void Restart() override;
    void NoCurrentUsers() override;
    void Stop() override;
    void Shutdown() override;
    void Pause() override;
    void Continue() override;
    bool IsServiceImpl() override { return m_isService.load(); }

    // True when the service manager started this process.
    bool ServiceManagerCheckIn(boost::system::error_code& ec);
    void Cleanup();

    platform::RunLoop* GetMainRunLoop() override { return &m_mainRunLoop; }
    // "STATUS=<text>" to systemd.
    void NotifyStatus(std::string_view text) override;
    // "EXTEND_TIMEOUT_USEC=<more>" and the status, in one message.
    void ExtendStart(std::chrono::microseconds more, std::string_view status) override;

    static constexpr const char* kConsoleLine = "Running service as console application - Press Ctrl-C to quit";

private:
    // Logs the control's name, calls the implementation's operation, flushes the log.
    void Control(const char* name, void (ServiceImplementation::*operation)());
    void InstallStopSignals();
    void OnStopSignal(int signal);
    void StopMainRunLoop();
    void NotifyServiceManager(const char* state);

    std::atomic<bool> m_isService{false};
    platform::RunLoop m_mainRunLoop;
    std::unique_ptr<platform::IServiceManager> m_manager;
};

}  // namespace qdrm::service
