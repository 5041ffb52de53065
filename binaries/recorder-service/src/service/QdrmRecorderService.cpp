// The recorder's start and stop: every process-wide object, in this order.
#include "qdrmrecorder/service/QdrmRecorderService.h"

#include <malloc.h>
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <optional>

#include "qdrmhttp/certificate/CertificateStoreSecurity.h"
#include "qdrmhttp/server/SocketConnection.h"
#include "qdrmlib/CrashHandler.h"
#include "qdrmlib/FileSystemWatcher.h"
#include "qdrmlib/GUIDManager.h"
#include "qdrmlib/Log.h"
#include "qdrmlib/Service.h"
#include "qdrmlib/ServiceInstaller.h"
#include "qdrmlib/Settings.h"
#include "qdrmlib/TaskManager.h"
#include "qdrmlib/TimerManager.h"
#include "qdrmlib/Watchdog.h"
#include "qdrmrecorder/Recorder.h"
#include "qdrmrecorder/http/HistoryWork.h"
#include "qdrmrecorder/http/RestfulAPIFactory.h"
#include "qdrmrecorder/service/StopSignalsAtStart.h"

namespace qdrm {

namespace {

constexpr const char* kGUIDName = "quendarium-recorder-api";

// One step of the stop: only for an object that exists, between its two log lines.
template <typename Work>
void Step(bool exists, const char* text, Work&& work) {
    if (!exists) return;
    QDRM_LOG_INFO("%s", text);
    work();
    QDRM_LOG_INFO("%s - DONE", text);
}

std::uint16_t ListeningPort() {
    const auto& service = service::Service::m_apiService;
    return service ? service->m_installer.m_options.m_port : QdrmRecorderService::kDefaultPort;
}

// Milliseconds from 1 to an hour, when the environment variable `name` sets them.
std::optional<std::chrono::milliseconds> MillisecondsFrom(const char* name) {
    const char* text = std::getenv(name);
    if (!text) return std::nullopt;
    char* end = nullptr;
    const unsigned long milliseconds = std::strtoul(text, &end, 10);
    if (*text == '\0' || *end != '\0' || milliseconds == 0 || milliseconds > 3600000) return std::nullopt;
    return std::chrono::milliseconds(milliseconds);
}

// The API service's port, and the pause between collections in milliseconds when
// QUENDARIUM_RECORDER_PERIOD sets one (tests; 30 s otherwise).
RecorderSchedule Schedule() {
    RecorderSchedule schedule;
    const auto& service = service::Service::m_apiService;
    schedule.apiPort = service ? service->m_installer.m_options.m_apiPort : QdrmRecorderService::kDefaultApiPort;
    if (const auto period = MillisecondsFrom(QdrmRecorderService::kPeriodVariable)) schedule.period = *period;
    return schedule;
}

// The time limit of a history's answer and the wait for its turn, when
// QUENDARIUM_RECORDER_HISTORY_LIMIT and QUENDARIUM_RECORDER_HISTORY_WAIT set them (tests).
void TakeHistoryLimits() {
    if (const auto limit = MillisecondsFrom(recorderhttp::HistoryWork::kTimeLimitVariable))
        recorderhttp::HistoryWork::SetTimeLimit(*limit);
    if (const auto wait = MillisecondsFrom(recorderhttp::HistoryWork::kTurnWaitVariable))
        recorderhttp::HistoryWork::SetTurnWait(*wait);
}

// A start that takes long (the check of a whole file) asks the service manager for more
// time as it goes, saying what it does.
void AskForTime(std::chrono::microseconds grant, const std::string& status) {
    if (const auto& service = service::Service::m_apiService) service->ExtendStart(grant, status);
}

// Keeping a few megabytes per arena costs little in a program of a handful of threads.
constexpr int kTrimThreshold = 8 * 1024 * 1024;

}  // namespace

void QdrmRecorderService::KeepReplyBuffers() {
    if (::mallopt(M_TRIM_THRESHOLD, kTrimThreshold) != 1) QDRM_LOG_WARN("Error setting M_TRIM_THRESHOLD");
}

QdrmRecorderService::QdrmRecorderService() = default;
QdrmRecorderService::~QdrmRecorderService() = default;

bool QdrmRecorderService::OnStart(int, char**) {
    // Before anything touches the log (held until now) or the database.
    pid_t holder = 0;
    if (const LockOutcome lock = TerminateBundledRecorder(holder); lock != LockOutcome::Held) {
        // Another recorder: from the console the run ends; under the service manager it
        // waits, idle, and starts once the other has gone. A lock that cannot be taken
        // ends the run wherever it runs.
        if (lock == LockOutcome::HeldElsewhere && WaitForDatabase(holder)) return false;
        lib::logger::Logger::DiscardFileLog();
        m_startRefused = true;
        if (const auto& service = service::Service::m_apiService) service->EndRunLoop();
        return false;
    }
    lib::logger::Logger::ReleaseFileLog();
    if (const boost::system::error_code& pid = m_databaseLock.PidNotWritten())
        QDRM_LOG_WARN("The process id could not be written into %s: %s",
                      DatabaseLock::For(RecorderDB::DefaultPath()).c_str(), pid.message().c_str());
    lib::GUIDManager::CreateOnce(kGUIDName);
    lib::CrashHandler::Init();
    lib::CrashHandler::InitThread();
    lib::TaskManager::CreateOnce(kWorkerThreads);
    lib::TimerManager::CreateOnce();
    lib::Watchdog::CreateOnce();
    if (auto* logger = lib::logger::default_logger()) logger->EnableLoggingConfig();

    TakeHistoryLimits();
    m_factory = std::make_shared<RestfulAPIFactory>();
    http::ConnectionSecurity::Set(std::make_shared<http::CertificateStoreSecurity>());
    http::SocketConnection::Destroy();
    http::SocketConnection::Create(m_factory, ListeningPort(), kNetworkThreads);
    KeepReplyBuffers();

    try {
        const StopSignalsAtStart stops;
        try {
            Recorder::CreateOnce(RecorderDB::DefaultPath(), RecorderDB::SystemClock, Schedule(),
                                 RecorderDB::StartControl{stops.Token(), AskForTime});
        } catch (const sqlite3pp::database_error& e) {
            if (!stops.Taken() || (e.Code() & 0xff) != SQLITE_INTERRUPT) throw;
            // Stopped, not refused: the signal, raised again, ends the run as any stop.
            QDRM_LOG_WARN("RecorderService: stopped during the start: %s", e.what());
            return false;
        }
    } catch (const sqlite3pp::database_error& e) {
        // A file that is not the recorder's database, or cannot be opened: it is left as
        // it is, and the run ends.
        QDRM_LOG_ERROR("%s", e.what());
        std::fprintf(stderr, "\n*** ERROR: %s\n", e.what());
        m_startRefused = true;
        if (const auto& service = service::Service::m_apiService) service->EndRunLoop();
        return false;
    }
    QDRM_LOG_INFO("%s running", kProgramName);
    return true;
}

void QdrmRecorderService::OnStop() {
    m_databaseWait.Cancel();
    // The log is another recorder's while this start never took the database, however it
    // ends: nothing held is written, nor is any line of the stop.
    if (!m_databaseLock.Held()) lib::logger::Logger::DiscardFileLog();
    QDRM_LOG_INFO("RecorderService::OnStop");
    lib::FileSystemWatcher::ShutdownAllInstances();
    Step(http::SocketConnection::Instance() != nullptr, "RecorderService::OnStop - Shutdown SocketConnection", [] {
        http::SocketConnection::Instance()->Shutdown();
        http::SocketConnection::Destroy();
    });
    // The histories' threads end once the answer each one is making has ended.
    recorderhttp::HistoryWork::Stop();
    Step(Recorder::Instance() != nullptr, "RecorderService::OnStop - Shutdown Recorder", [] {
        Recorder::Instance()->Shutdown();
        Recorder::Destroy();
    });
    // No timer fires from here on; the manager itself goes once no job can reach it.
    Step(lib::TimerManager::Instance() != nullptr, "RecorderService::OnStop - Shutdown TimerManager",
         [] { lib::TimerManager::Instance()->Shutdown(); });
    Step(lib::TaskManager::Instance() != nullptr, "RecorderService::OnStop - Shutdown TaskManager", [] {
        lib::TaskManager::Instance()->Shutdown();
        lib::TaskManager::Destroy();
    });
    lib::TimerManager::Destroy();
    // The last save of the settings, whose failure is logged while logging still runs.
    Step(true, "RecorderService::OnStop - Save settings", [] {
        if (auto* settings = lib::Settings::Instance()) settings->SaveBeforeStop();
    });
    Step(lib::Watchdog::Instance() != nullptr, "RecorderService::OnStop - Shutdown Watchdog",
         [] { lib::Watchdog::Destroy(); });
    QDRM_LOG_INFO("RecorderService::OnStop - STOPPED");
    lib::logger::Logger::Shutdown();
}

}  // namespace qdrm
