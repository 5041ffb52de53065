#pragma once
// The recorder's central object: it owns the history database, which the HTTP API reaches
// through it, follows the hub API service's notifications and collects every hub's
// snapshot from that service on a schedule.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "qdrmlib/CallbackActive.h"
#include "qdrmlib/RepeatedFault.h"
#include "qdrmlib/Singleton.h"
#include "qdrmlib/json/RapidJsonFwd.h"
#include "qdrmrecorder/JsonRpcRequest.h"
#include "qdrmrecorder/db/RecorderDB.h"

namespace qdrm::lib {
class TimerHandleBase;
}

namespace qdrm::http {
class HttpCancellation;
}

namespace qdrm {

class NotificationWatcher;

// Where and how often the recorder asks the hub API service.
struct RecorderSchedule {
    // The API service's port on 127.0.0.1; 0 asks nothing (the database alone).
    std::uint16_t apiPort = 0;
    // The first collection after start; the next one when a collection is still
    // running or could not be started; the pause between the end of one and the next.
    std::chrono::milliseconds firstCollection{100};
    std::chrono::milliseconds retry{5000};
    std::chrono::milliseconds period{30000};
    std::chrono::milliseconds reconnectDelay{100};
    // A whole request with its response; a hung service ends a collection, not the recorder.
    std::chrono::milliseconds requestDeadline{30000};
    // Snapshot requests in flight at once during a collection, each on its own connection.
    unsigned snapshotRequests = 4;
};

class Recorder : public lib::Singleton<Recorder> {
public:
    // Opens the database (throws sqlite3pp::database_error when it cannot be opened, or
    // when a stop asked through `start` cut its check short). With an API port it starts
    // following the service's notifications and collecting.
    explicit Recorder(const std::filesystem::path& databaseFile = RecorderDB::DefaultPath(),
                      RecorderDB::Clock clock = RecorderDB::SystemClock, RecorderSchedule schedule = {},
                      RecorderDB::StartControl start = {});
    ~Recorder() override;

    // Stops the notifications and the collections and closes the database once the
    // operations running on it have finished: nothing is stored from its return on, and
    // later queries answer false.
    void Shutdown();

    // One whole collection, public for tests and benchmarks.
    void CollectData();
    // Collections that ran to their end, and those that the service did not answer.
    std::uint64_t Collections() const noexcept { return m_collections.load(); }
    std::uint64_t FailedCollections() const { return m_serviceFault.Occurrences(); }
    // Hubs' snapshots that were asked for and not stored, over all collections.
    std::uint64_t LostSnapshots() const { return m_lostSnapshots.Occurrences(); }

    // The queries of the HTTP API, forwarded to the database; the bucketed histories and
    // the lists read the database itself.
    query::QueryResult FetchDeviceDetails(query::FetchDeviceInformation& out, const std::string& serial);
    query::QueryResult FetchHubDetails(query::FetchHubInformation& out, const std::string& serial);
    query::QueryResult AcknowledgeHubEvents(const std::string& serial);
    query::QueryResult FindDevicesMatchingRegexp(query::SearchDevicesMap& found, const std::string& expression,
                                                 std::string& patternError);
    query::QueryResult GetDeviceInfo(query::SearchDevicesData& info, const std::string& serial);
    query::QueryResult FetchHubLastSeen(std::int64_t& firstSeen, std::int64_t& lastSeen, const std::string& serial);

    // The database while it is open; it stays open for as long as the pointer is held.
    std::shared_ptr<RecorderDB> Database() const;

private:
    void StartCollectionTimer(std::chrono::milliseconds delay);
    void ArmCollectionTimerLocked(std::chrono::milliseconds delay);
    void CollectApiData();
    // Sends `method` with its arguments (see JsonRpcRequest.h) and parses the reply.
    void SendRequest(std::string_view method, std::initializer_list<JsonRpcArgument> params, rapidjson::Document& reply);
    void OnDiscoverReceived(const rapidjson::Document& reply);
    // The snapshots of the hubs that answered whole, in the hubs' order; up to
    // snapshotRequests asked at once.
    std::vector<pbs::Device> CollectSnapshots(const std::vector<std::string>& serials);
    // The hub's snapshot, when it comes whole; otherwise why not in `why` (a failed request throws).
    std::optional<pbs::Device> CollectHubData(const std::string& hubSerial, std::string& why);
    // Why an answer gave no snapshot: the service's error, or what it answered instead.
    static std::string AnswerWithoutSnapshot(const rapidjson::Document& reply);
    // The start of a text from the service, fit for a log line.
    static std::string QuotedAnswer(std::string_view text);
    // A hub's snapshot as the service sends it (Base64 of zlib or gzip data); false, with
    // the reason in `why`, when it is damaged.
    static bool DecodeSnapshot(const std::string& hubSerial, const std::string& base64, pbs::Device& snapshot,
                               std::string& why);

    template <typename Operation>
    query::QueryResult Forward(Operation&& operation) const {
        const std::shared_ptr<RecorderDB> db = Database();
        return db ? operation(*db) : query::QueryResult::Failed("The recorder is not running");
    }

    mutable std::mutex m_databaseMutex;
    std::shared_ptr<RecorderDB> m_database;

    const RecorderSchedule m_schedule;
    std::mutex m_timerMutex;
    std::shared_ptr<lib::TimerHandleBase> m_timer;
    // When the armed timer is due; a timer that fires before it was replaced. Guarded by m_timerMutex.
    std::chrono::steady_clock::time_point m_collectionDue{};
    std::shared_ptr<NotificationWatcher> m_watcher;
    lib::CallbackActive m_active{"Recorder"};
    // Held by every timer and pool job of the collection from before it is queued until it
    // has run: a job queued when the stop came still finds the recorder, and the stop
    // waits until no job holds it.
    std::shared_ptr<int> m_life = std::make_shared<int>(0);
    const std::weak_ptr<int> m_lifeWatch = m_life;
    std::atomic<std::uint32_t> m_requestId{0};
    std::atomic<bool> m_firstDiscover{true};
    std::atomic<bool> m_shuttingDown{false};
    // Ends the requests under way at shutdown: a service that does not answer holds up
    // no stop.
    const std::shared_ptr<http::HttpCancellation> m_requests;
    // A collection is posted or running: no second one beside it.
    std::atomic<bool> m_collecting{false};
    std::atomic<std::uint64_t> m_collections{0};
    // A service that is down fails every collection: logged once an episode, with a count.
    lib::RepeatedFault m_serviceFault{"Recorder: the hub API service did not answer"};
    // A hub's snapshot that did not come (a failed request, an error answer, a damaged
    // text) is a sample lost: logged once an episode, with a count, whatever its cause.
    lib::RepeatedFault m_lostSnapshots =
        lib::RepeatedFault::CausedFromOutside("Recorder: a hub's snapshot was lost", lib::logger::level::Warn);
    // Held shared by every write of a collection; Shutdown takes it once alone, so that
    // no write runs or starts after it.
    std::shared_mutex m_storeGate;
};

}  // namespace qdrm
