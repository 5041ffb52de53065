/*
 * Runs the service on Linux, either under the service manager or on the command line. Run installs
 * the stop signals, checks in, starts the implementation, reports READY=1 and stays in the main
 * loop until something stops it; then it reports STOPPING=1 and stops the implementation.
 * RunOrDoConsole falls back to the same start, loop and stop without the reports when the check-in
 * does not succeed. Signals, missing users and the public end calls all work by stopping the main
 * loop, so the cleanup takes place in the method that ran it.
 */
#include "qdrmlib/Service_Linux.h"

#include <signal.h>

#include <cstdio>
#include <string>
#include <gsl/narrow>

#include "LogSections.h"
#include "qdrmlib/Log.h"
#include "qdrmlib/Utf8Text.h"

namespace qdrm::service {

namespace {

void FlushLog() {
    if (auto* logger = lib::logger::default_logger()) logger->Flush(false);
}

// The most bytes of a status: the service manager drops a message longer than its buffer
// whole, the time asked for with it, and a status quotes a file's path.
constexpr std::size_t kMaxStatus = 512;

// "STATUS=" and the text up to its first line break (a line break would begin another
// assignment; a file's name may hold one), at most kMaxStatus bytes of it.
std::string StatusLine(std::string_view text) {
    // Without a line break find gives npos and the whole text is taken; "a\nb" gives "STATUS=a".
    // The limit covers the text alone, so with the 7 bytes of "STATUS=" the line has at most 519.
    return "STATUS=" + std::string(Utf8Prefix(text.substr(0, text.find('\n')), kMaxStatus));
}
}  // namespace

// Without a manager passed in, the systemd one is created.
Service_Linux::Service_Linux(ServiceInstaller& installer, bool flag1, bool flag2, bool flag3,
                             std::unique_ptr<platform::IServiceManager> manager)
    : Service(installer, flag1, flag2, flag3),
      m_manager(manager ? std::move(manager) : std::make_unique<platform::SystemdServiceManager>()) {}

Service_Linux::~Service_Linux() { StopMainRunLoop(); }

// Has three outcomes: true when started by the service manager, false with ec set when the
// check-in failed, and false with ec empty when there is no service manager to talk to.
bool Service_Linux::ServiceManagerCheckIn(boost::system::error_code& ec) {
    m_isService.store(false);
    QDRM_LOG_DEBUG(lib::kServiceSection, "Service manager check-in");
    if (m_manager->CheckIn(ec)) {
        QDRM_LOG_DEBUG(lib::kServiceSection, "Started by the service manager");
        m_isService.store(true);
    } else if (ec) {
        QDRM_LOG_ERROR("Could not check in with the service manager : %s", ec.message().c_str());
    } else {
        // The README's own way to run the service: no fault to report.
        QDRM_LOG_INFO("NOTIFY_SOCKET not set - Probably running on command line");
    }
    return m_isService.load();
}

void Service_Linux::InstallStopSignals() {
    boost::system::error_code ec;
    // A failure here is logged and the start goes on.
    if (!m_mainRunLoop.ForwardSignals({SIGTERM, SIGINT}, [this](int signal) { OnStopSignal(signal); }, ec))
        QDRM_LOG_ERROR("Could not handle SIGTERM and SIGINT : %s", ec.message().c_str());
}

// Runs on the main loop's thread, never inside the signal handler.
void Service_Linux::OnStopSignal(int signal) {
    QDRM_LOG_INFO("Stop requested by %s", signal == SIGINT ? "SIGINT" : "SIGTERM");
    // Written out before the loop ends, so that the reason for the stop is in the log whatever
    // happens during it.
    FlushLog();
    // The registered service is the one to end; this object stands in when none is registered.
    Service* service = m_apiService ? m_apiService.get() : this;
    service->EndRunLoop();
}

// A message that cannot be sent is logged and changes nothing in the course of the service.
void Service_Linux::NotifyServiceManager(const char* state) {
    boost::system::error_code ec;
    if (!m_manager->Notify(state, ec))
        QDRM_LOG_ERROR("Could not send %s to the service manager : %s", state, ec.message().c_str());
}

void Service_Linux::NotifyStatus(std::string_view text) {
    if (m_checkedIn) NotifyServiceManager(StatusLine(text).c_str());
}

// Does nothing before the check-in. Both assignments travel in one message: 2 seconds with the
// status "Loading" gives "EXTEND_TIMEOUT_USEC=2000000", a line break and "STATUS=Loading".
void Service_Linux::ExtendStart(std::chrono::microseconds more, std::string_view status) {
    if (!m_checkedIn) return;
    // With no time to ask for, the status is still passed on.
    if (more.count() <= 0) return NotifyStatus(status);
    NotifyServiceManager(("EXTEND_TIMEOUT_USEC=" + std::to_string(more.count()) + "\n" + StatusLine(status)).c_str());
}

bool Service_Linux::Run(boost::system::error_code& ec) {
    QDRM_LOG_DEBUG(lib::kServiceSection, "Service_Linux::Run");
    // Done before the check-in, so that the handlers are also in place for the console run that
    // follows a failed one.
    InstallStopSignals();
    if (!ServiceManagerCheckIn(ec)) return false;

    // Set before Start, because NotifyStatus and ExtendStart stay silent without it and the
    // implementation may need them while it starts.
    m_checkedIn = true;
    QDRM_LOG_DEBUG(lib::kServiceSection, "Service_Linux::Run - Checked in");
    QDRM_LOG_DEBUG(lib::kServiceSection, "Service_Linux::Run - Starting");
    // Under the service manager the implementation gets no arguments.
    Start(0, nullptr);
    QDRM_LOG_DEBUG(lib::kServiceSection, "Service_Linux::Run - Started");
    // The unit is of Type=notify, so systemd takes it as started once this arrives; it must
    // therefore follow Start.
    NotifyServiceManager("READY=1");

    QDRM_LOG_DEBUG(lib::kServiceSection, "RunLoop - START");
    m_mainRunLoop.Run();
    QDRM_LOG_DEBUG(lib::kServiceSection, "RunLoop - STOP");
    // Sent ahead of Stop, so that systemd knows the shutdown is deliberate while the
    // implementation is still finishing.
    NotifyServiceManager("STOPPING=1");
    Stop();
    return true;
}

// Returns false just when daemonOnly is set and the check-in did not succeed. Otherwise it returns
// after the service has run and stopped.
bool Service_Linux::RunOrDoConsole(int argc, char** argv, bool daemonOnly, boost::system::error_code& ec) {
    const bool ranAsService = Run(ec);
    if (ranAsService || daemonOnly) return ranAsService;

    std::printf("%s\n", kConsoleLine);
    std::fflush(stdout);
    Start(argc, argv);
    m_mainRunLoop.Run();
    m_isService.store(false);
    Stop();
    return true;
}

bool Service_Linux::Start(int argc, char** argv) {
    // gsl::narrow throws on a negative count instead of letting it become a huge unsigned number.
    m_argc = gsl::narrow<std::uint64_t>(argc);
    QDRM_ASSERT(argc == 0 || argv != nullptr);
    m_argv = argv;
    QDRM_LOG_DEBUG(lib::kServiceSection, "Service_Linux::Start");
    // Without an implementation there is nothing to start, and the result is false.
    const bool started = m_implementation ? m_implementation->OnStart(argc, argv) : false;
    QDRM_LOG_DEBUG(lib::kServiceSection, "Service_Linux::Start done");
    return started;
}

// The shared path of the four control calls. Without an implementation it just logs and flushes.
void Service_Linux::Control(const char* name, void (ServiceImplementation::*operation)()) {
    QDRM_LOG_DEBUG(lib::kServiceSection, "%s", name);
    if (m_implementation) (m_implementation.get()->*operation)();
    FlushLog();
}

void Service_Linux::Stop() { Control("Service_Linux::Stop", &ServiceImplementation::OnStop); }
void Service_Linux::Shutdown() { Control("Service_Linux::Shutdown", &ServiceImplementation::OnShutdown); }
void Service_Linux::Pause() { Control("Service_Linux::Pause", &ServiceImplementation::OnPause); }
void Service_Linux::Continue() { Control("Service_Linux::Continue", &ServiceImplementation::OnContinue); }

// Makes m_mainRunLoop.Run return in Run or RunOrDoConsole, which then call Stop on the
// implementation.
void Service_Linux::StopMainRunLoop() {
    m_isService.store(false);
    m_mainRunLoop.Stop();
}

void Service_Linux::EndRunLoop() { StopMainRunLoop(); }
// Ends the loop and starts nothing itself. Under the generated unit, Restart=always and
// RestartSec=5 make systemd start the service again 5 seconds after the process exits.
void Service_Linux::Restart() { StopMainRunLoop(); }
void Service_Linux::Cleanup() { StopMainRunLoop(); }

// Called by ServiceUserManager::SignalServiceStop once its re-check has found no users.
void Service_Linux::NoCurrentUsers() {
    QDRM_LOG_DEBUG(lib::kServiceSection, "Service_Linux::NoCurrentUsers");
    StopMainRunLoop();
}

}  // namespace qdrm::service
