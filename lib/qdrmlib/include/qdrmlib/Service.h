#pragma once
// A program run as a service: started by the system's service manager, or as a console
// program when none started it. The framework owns the main thread: it calls the
// implementation's OnStart, runs the main loop until something ends it, and then calls
// OnStop on the main thread.
#include <array>
#include <chrono>
#include <boost/system/error_code.hpp>
#include <cstdint>
#include <memory>
#include <string_view>

#include "qdrmlib/ServiceImplementation.h"

namespace qdrm::platform {
class RunLoop;
}

namespace qdrm::service {

class ServiceInstaller;

class Service {
public:
    // The three flags are kept for the service core; this platform does not use them.
    Service(ServiceInstaller& installer, bool flag1, bool flag2, bool flag3);
    virtual ~Service();
    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;

    virtual int GetServiceListenHandle() { return 0; }

    // The service-manager path: false at once when no service manager started the program.
    virtual bool Run(boost::system::error_code& ec) = 0;
    // Records the arguments and calls the implementation's OnStart.
    virtual bool Start(int argc, char** argv) = 0;
    // Run, or else (unless daemonOnly) the same start, loop and stop as a console program.
    virtual bool RunOrDoConsole(int argc, char** argv, bool daemonOnly, boost::system::error_code& ec) = 0;
    // The next four end the main loop, from any thread; OnStop then runs on the main thread.
    virtual void EndRunLoop() = 0;
    virtual void Restart() = 0;
    virtual void NoCurrentUsers() {}
    virtual void Stop() = 0;
    virtual void Shutdown() = 0;
    virtual void Pause() = 0;
    virtual void Continue() = 0;
    virtual bool IsServiceImpl() = 0;
    // The main thread's loop, where the start and the stop run; null where there is none.
    virtual platform::RunLoop* GetMainRunLoop() { return nullptr; }
    // Tells the service manager what the service is doing, shown beside its state; an
    // empty text clears it. Nothing happens when no service manager started the program.
    virtual void NotifyStatus(std::string_view text) { static_cast<void>(text); }
    // While the start runs: asks the service manager for `more` time from now, so that a
    // start that is making progress is not ended for taking long, and says `status` as
    // NotifyStatus does; only the status when `more` is 0. Any thread may call it.
    virtual void ExtendStart(std::chrono::microseconds more, std::string_view status) {
        static_cast<void>(more);
        static_cast<void>(status);
    }

    // Replaces the process with a new start of its executable, with the arguments that
    // Start recorded. Returns only when that failed; throws
    // boost::system::system_error when the executable cannot be found.
    void Relaunch();

    ServiceInstaller& m_installer;
    const std::array<bool, 3> m_flags;
    // The system's service manager started this process. Written once on the main
    // thread before the application starts its threads.
    bool m_checkedIn = false;
    std::uint64_t m_argc = 0;
    char** m_argv = nullptr;

    // The process's service and its implementation, set by the program's entry before
    // anything runs.
    static std::unique_ptr<Service> m_apiService;
    static std::unique_ptr<ServiceImplementation> m_implementation;
    // The service runs inside a user's application, so its folders go into the user's
    // home. Set by the path configuration or by "--bundled"; never cleared.
    static inline bool m_isBundled = false;
};

inline std::unique_ptr<Service> Service::m_apiService;
inline std::unique_ptr<ServiceImplementation> Service::m_implementation;

}  // namespace qdrm::service
