#include "qdrmrecorder/Recorder.h"

#include <chrono>
#include <thread>

#include "qdrmhttp/client/HttpCancellation.h"
#include "qdrmlib/Log.h"
#include "qdrmlib/TimerManager.h"
#include "qdrmrecorder/NotificationWatcher.h"

namespace qdrm {

Recorder::Recorder(const std::filesystem::path& databaseFile, RecorderDB::Clock clock, RecorderSchedule schedule,
                   RecorderDB::StartControl start)
    : m_database(std::make_shared<RecorderDB>(databaseFile, std::move(clock), RecorderDB::kBusyTimeout,
                                              std::move(start))),
      m_schedule(schedule),
      m_requests(std::make_shared<http::HttpCancellation>()) {
    if (m_schedule.apiPort == 0) return;
    StartCollectionTimer(m_schedule.firstCollection);
    m_watcher = std::make_shared<NotificationWatcher>(m_database, m_schedule.apiPort, m_schedule.reconnectDelay);
    m_watcher->InitialiseApiNotification();
}

Recorder::~Recorder() { Shutdown(); }

void Recorder::Shutdown() {
    QDRM_LOG_INFO("Recorder::Shutdown");
    // From here on the writes' waits for another process's lock end together, within one
    // busy time-out: a collection's under way, the event writer's, and the last try below.
    if (const std::shared_ptr<RecorderDB> database = Database()) database->BeginStop();
    m_shuttingDown = true;
    m_requests->Cancel();
    // The watcher's thread has ended when this returns.
    if (const std::shared_ptr<NotificationWatcher> watcher = std::exchange(m_watcher, nullptr)) watcher->Shutdown();
    {
        std::lock_guard lock(m_timerMutex);
        m_timer.reset();
    }
    // A timer that fired, or a collection posted, before the stop may still sit in the pool's
    // queue: it finds the stop flag set and ends at once, but it must run (or be dropped)
    // before this object goes.
    m_life.reset();
    for (int waited = 0; !m_lifeWatch.expired(); ++waited) {
        if (waited == 5000) QDRM_LOG_WARN("Recorder: a collection job is still queued or running");
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // A collection's requests under way were cancelled: it ends at once.
    if (!m_active.Wait(5000)) {
        QDRM_LOG_WARN("Failed to shutdown Recorder in good time");
        while (!m_active.Wait(1000)) {
        }
    }
    { std::unique_lock gate(m_storeGate); }
    std::shared_ptr<RecorderDB> database;
    {
        std::lock_guard lock(m_databaseMutex);
        database = std::move(m_database);
    }
    // Nothing produces events any more: those still queued get their last try now, not
    // whenever a query still holding the database lets it go.
    if (database) database->WritePendingEventsAtStop();
    // A query still running holds its own reference; the file closes after it.
    database.reset();
    QDRM_LOG_INFO("Recorder::Shutdown OK");
}

std::shared_ptr<RecorderDB> Recorder::Database() const {
    std::lock_guard lock(m_databaseMutex);
    return m_database;
}

query::QueryResult Recorder::FetchDeviceDetails(query::FetchDeviceInformation& out, const std::string& serial) {
    return Forward([&](RecorderDB& db) { return db.FetchDeviceDetails(out, serial); });
}

query::QueryResult Recorder::FetchHubDetails(query::FetchHubInformation& out, const std::string& serial) {
    return Forward([&](RecorderDB& db) { return db.FetchHubDetails(out, serial); });
}

query::QueryResult Recorder::AcknowledgeHubEvents(const std::string& serial) {
    return Forward([&](RecorderDB& db) { return db.AcknowledgeHubEvents(serial); });
}

query::QueryResult Recorder::FindDevicesMatchingRegexp(query::SearchDevicesMap& found, const std::string& expression,
                                                       std::string& patternError) {
    return Forward([&](RecorderDB& db) { return db.FindDevicesMatchingRegexp(found, expression, patternError); });
}

query::QueryResult Recorder::GetDeviceInfo(query::SearchDevicesData& info, const std::string& serial) {
    return Forward([&](RecorderDB& db) { return db.GetDeviceInfo(info, serial); });
}

query::QueryResult Recorder::FetchHubLastSeen(std::int64_t& firstSeen, std::int64_t& lastSeen, const std::string& serial) {
    return Forward([&](RecorderDB& db) { return db.FetchHubLastSeen(firstSeen, lastSeen, serial); });
}

}  // namespace qdrm
