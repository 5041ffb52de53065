#pragma once
// The recorder's history store: one SQLite file written by the snapshot collector (a
// hub's whole state every 30 s), the notification watcher (device and card events) and
// the start-up reconciliation, and read by the HTTP API's queries. Nothing is ever
// deleted. Every write holds the write lock for its whole run, so the statements of two
// writes never mix inside one transaction. The queries read through connections of their
// own (one for small pages alone) under locks of their own: under the write-ahead log
// they never wait for a write, nor for a writer that waits for another process's lock. None lets an exception
// out, except the constructor.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "qdrmlib/RepeatedFault.h"
#include "qdrmrecorder/db/QueryRecords.h"
#include "qdrmrecorder/db/QueryResult.h"
#include "qdrmrecorder/sqlite/Database.h"

namespace qdrm::pbs {
class ConnectedDevice;
class Device;
}  // namespace qdrm::pbs

namespace qdrm::json {
class ConstValueReference;
}

namespace qdrm::sqlite3pp {
class statement;
class transaction;
}  // namespace qdrm::sqlite3pp

namespace qdrm {

namespace recorderdb {
class CountedReads;
class DayCounts;
class EventLosses;
enum class Loss;
struct FileId;
class HeldFile;
struct OpenFiles;
struct RefusedFile;
enum class SampleRow;
class SamplesTaken;
class WholeFileCheck;
}

class RecorderDB {
public:
    // Whole seconds since the Unix epoch.
    using Clock = std::function<std::int64_t()>;

    static constexpr const char* kFileName = "QuendariumRecorderService.db";
    // The database file in the settings folder.
    static std::filesystem::path DefaultPath();
    // The system clock's seconds.
    static std::int64_t SystemClock();

    // How long a write waits for a lock that another connection holds; a stop waits as
    // long for all its writes together.
    static constexpr std::chrono::milliseconds kBusyTimeout{5000};
    // Events waiting for the event writer (behind a lock, on a full disk); and device
    // attaches that named no hub, kept until a collection finds the device on a port. Past
    // either cap the oldest is dropped, and counted as lost.
    static constexpr std::size_t kMaxPendingEvents = 1000;
    // While the queued events meet a lock or a full disk, the event writer tries again
    // after this pause.
    static constexpr std::chrono::milliseconds kEventRetryPause{1000};
    // A write that has waited this long for another connection's lock makes the health
    // route report that nothing can be written.
    static constexpr std::chrono::milliseconds kLockWaitReported{1000};
    // The write-ahead log is written back into the file once it holds this many pages (64 MiB)
    // rather than SQLite's 1,000: a collection changes the same few hundred index pages as the
    // one before, which are then written back once for a score of collections instead of once each.
    static constexpr int kWriteBackPages = 16384;

    // The program's start, as the open sees it: a stop asked meanwhile, and the service
    // manager, asked for `grant` more time from now (none when it is 0) with a line saying
    // what the start does, from a thread of the open's own.
    struct StartControl {
        std::stop_token stop;
        std::function<void(std::chrono::microseconds grant, const std::string& status)> askForTime;
    };

    // Opens (creating when missing) the file and brings its schema up to date; throws
    // sqlite3pp::database_error when the file cannot be opened or is not the recorder's
    // (see DatabaseOwnership.h), which is then left as it was. A file that a stop which was
    // not clean left (its write-ahead log beside it) is checked whole first, asking for time
    // while the check reads on, and one that is damaged is refused likewise; any other is
    // checked whole in the background, and damage found is reported by CanRecord and the
    // log. Another program's lock met while the file's header and schema are read, or while
    // it is checked, is waited for until it is let go. A stop asked through `start` ends the
    // check and those waits first, and the open throws; no check runs from then on.
    explicit RecorderDB(const std::filesystem::path& file = DefaultPath(), Clock clock = SystemClock,
                        std::chrono::milliseconds busyTimeout = kBusyTimeout, StartControl start = {});
    ~RecorderDB();
    RecorderDB(const RecorderDB&) = delete;
    RecorderDB& operator=(const RecorderDB&) = delete;

    // One snapshot in one transaction, all rows with one time stamp; true when committed.
    bool StoreState(const pbs::Device& snapshot);
    // A collection's snapshots in one transaction, each with its own time stamp and each
    // kept or dropped whole as StoreState would; how many were committed.
    std::size_t StoreStates(std::span<const pbs::Device> snapshots);
    // Reconciles the recorded attach and detach history with the "result" of the first
    // discover reply: missing attaches, moves and detaches are recorded, with the time of
    // the call (when the recorder saw that state). It joins the event queue in its place
    // among the events and is written as they are: at once on the calling thread, or,
    // behind a lock or on a full disk, by the event writer once it can be; a device the
    // database refuses for good is left out, the others written. True when it was written
    // now (also when it had nothing to add).
    bool UpdateEventTable(json::ConstValueReference discoverResult);

    // A device notification's params (or a discover reply's device). With an empty hub
    // serial, the hub and port come from its "HostSerial" and "HostPort". Every event has
    // the time of its call. In the caller's transaction it is written there; without one
    // it joins the event queue, which is then written on the calling thread. True when
    // the event was recorded; one that met a lock or a full disk waits in the queue, for
    // the event writer. An event that names no hub: a detach is recorded on the hub and
    // port of the device's last attach (nothing at all when its last event is no attach),
    // an attach is kept until a collection finds the device on a port. An event that
    // names a hub settles the device's kept attach first: a detach writes it on the port
    // it names, with its own time; an attach replaces it.
    bool OnUsbDeviceAttached(json::ConstValueReference device, int port, std::string_view hubSerial,
                             sqlite3pp::transaction* transaction);
    bool OnUsbDeviceDetached(json::ConstValueReference device, int port, std::string_view hubSerial,
                             sqlite3pp::transaction* transaction);
    bool OnUsbDeviceAttached(const pbs::ConnectedDevice& device, int port, const std::string& hubSerial,
                             sqlite3pp::transaction* transaction);
    bool OnUsbDeviceDetached(const pbs::ConnectedDevice& device, int port, const std::string& hubSerial,
                             sqlite3pp::transaction* transaction);
    bool OnUsbDeviceAttachedOrDetached(const pbs::ConnectedDevice& device, const char* eventName, int port,
                                       const std::string& hubSerial, sqlite3pp::transaction* transaction);
    bool OnRfidReceived(std::string_view card, sqlite3pp::transaction* transaction);
    bool OnRfidRemoved(std::string_view card, sqlite3pp::transaction* transaction);
    bool OnRfidReceivedOrRemoved(std::string_view card, const char* eventName, sqlite3pp::transaction* transaction);
    // The notification watcher's side: the event gets the time of the call and joins the
    // queue that the event writer, a thread of the database's own, writes; the call never
    // waits for the database. False for a device that cannot be recorded (no serial).
    bool QueueDeviceEvent(const char* eventName, json::ConstValueReference device);
    void QueueCardEvent(const char* eventName, std::string_view card);

    // The queries of the HTTP API. Times are seconds; a bound of 0 is "not given". Each
    // answers not found for an unknown device or hub, and failed, with the database's
    // reason, when a statement failed.
    query::QueryResult FetchDeviceDetails(query::FetchDeviceInformation& out, const std::string& serial);
    query::QueryResult FetchHubDetails(query::FetchHubInformation& out, const std::string& serial);
    // Stamps every unacknowledged alarm of the hub (a hub the database does not know has
    // none); waits for another connection's lock as long as a write does, and fails, with
    // the database's reason, when the alarms could not be stamped.
    query::QueryResult AcknowledgeHubEvents(const std::string& serial);
    query::QueryResult FetchHubLastSeen(std::int64_t& firstSeen, std::int64_t& lastSeen, const std::string& serial);
    // Devices whose names, serial or phone texts match a client's regular expression;
    // failed for an expression that is too long, does not compile or runs too long (with
    // the reason in `patternError`) and for a failed query (`patternError` empty).
    query::QueryResult FindDevicesMatchingRegexp(query::SearchDevicesMap& found, const std::string& expression,
                                                 std::string& patternError);
    query::QueryResult GetDeviceInfo(query::SearchDevicesData& info, const std::string& serial);

    // The histories, read a chunk at a time: the rows of one series (a port of a hub, a
    // device, a hub's health) whose times lie from `from` to `last` (both included), in
    // time order, at most `count` of them, appended. Each call holds the lock for itself
    // alone, so that a long history never holds up the recording.
    enum class PortRows { Any, WithDevice, WithoutDevice };
    // The hub's row id, and the ports it has states of, ascending.
    query::QueryResult FindHub(std::int64_t& hubId, const std::string& serial);
    query::QueryResult FindHubHistory(std::int64_t& hubId, std::vector<std::int32_t>& ports, const std::string& serial);
    query::QueryResult FindDeviceHistory(std::int64_t& deviceId, const std::string& serial);
    query::QueryResult ReadHubStates(std::vector<query::FetchHubInfoData>& rows, std::int64_t hubId, std::int32_t port,
                                     PortRows which, std::int64_t from, std::int64_t last, std::size_t count);
    // The times alone, from the indexes without the rows.
    query::QueryResult ReadHubStateTimes(std::vector<query::StoredTime>& times, std::int64_t hubId, std::int32_t port,
                                         PortRows which, std::int64_t from, std::int64_t last, std::size_t count);
    query::QueryResult CountHubStates(std::uint64_t& count, std::int64_t hubId, std::int32_t port, PortRows which,
                                      std::int64_t from, std::int64_t last);
    query::QueryResult ReadDeviceStates(std::vector<query::FetchDeviceInfoData>& rows, std::int64_t deviceId,
                                        std::int64_t from, std::int64_t last, std::size_t count);
    query::QueryResult ReadDeviceStateTimes(std::vector<query::StoredTime>& times, std::int64_t deviceId, std::int64_t from,
                                            std::int64_t last, std::size_t count);
    query::QueryResult CountDeviceStates(std::uint64_t& count, std::int64_t deviceId, std::int64_t from,
                                         std::int64_t last);
    query::QueryResult ReadHealth(std::vector<query::FetchHubHealthHistoryData>& samples, std::int64_t hubId,
                                  std::int64_t from, std::int64_t last, std::size_t count);
    // The lists, read a page at a time like the histories: `count` rows from position
    // `offset` of the list in its order, appended, and how many rows it holds, counted no
    // further than `most`. A device's events of the window, by row order: the bounds
    // that are positive apply, the end second excluded.
    query::QueryResult ReadDeviceEvents(std::vector<query::FetchDeviceEventData>& events, std::int64_t deviceId,
                                        std::int64_t start, std::int64_t end, std::uint64_t offset, std::size_t count);
    query::QueryResult CountDeviceEvents(std::uint64_t& count, std::int64_t deviceId, std::int64_t start,
                                         std::int64_t end, std::uint64_t most);
    // The device's last event before `time` or its first one after it, when that is an attach.
    enum class Edge { Before, After };
    query::QueryResult ReadDeviceEdgeEvent(std::vector<query::FetchDeviceEventData>& events, std::int64_t deviceId,
                                           Edge edge, std::int64_t time);
    // A hub's unacknowledged alarms that have their health sample, oldest first.
    query::QueryResult ReadHubEvents(std::vector<query::FetchHubEventData>& events, std::int64_t hubId,
                                     std::uint64_t offset, std::size_t count);
    query::QueryResult CountHubEvents(std::uint64_t& count, std::int64_t hubId, std::uint64_t most);
    // Card events from `start` to before `end` (both always apply), of one card or of any
    // when `card` is empty, in time order.
    query::QueryResult ReadRfidEvents(std::vector<query::FetchRfidEventData>& events, std::int64_t start,
                                      std::int64_t end, const std::string& card, std::uint64_t offset,
                                      std::size_t count);
    query::QueryResult CountRfidEvents(std::uint64_t& count, std::int64_t start, std::int64_t end,
                                       const std::string& card, std::uint64_t most);
    // The stored records of the devices of these row ids (those that exist).
    query::QueryResult FetchDevices(query::DeviceDataById& devices, const std::set<std::int32_t>& ids);
    // The queued events, oldest first, on the calling thread, until one meets a lock or a
    // full disk. Every collection begins with them, also one that stores nothing.
    void WritePendingEvents();
    // The stop begins: from here on every write waits for another connection's lock only
    // until the busy time-out, counted from this call, has passed, so that all the stop's
    // waits together last no longer.
    void BeginStop();
    // At a stop: the event writer ends, the file is checked as before every write, the
    // queued events get one more try within the stop's wait, and those still not written,
    // with the attaches that no collection placed, are counted as lost; one line gives
    // every loss since the start, by kind (EventLosses.h). Begins the stop if nothing did.
    void WritePendingEventsAtStop();

    // False, with the reason, while nothing can be recorded: the file's path no longer
    // names the file open, or its write-ahead log or the log's index the ones open
    // (removed or replaced; the event writer sees to it at once, and every write before it
    // writes), the check of the whole file found it damaged, the schema could not be made
    // (it is tried again before each write), a write has waited kLockWaitReported for
    // another connection's lock, or the last write failed. Never waits for a write.
    bool CanRecord(std::string& reason);

    // The reads of the calling thread stop, answering QueryResult::TimedOut, once `until`
    // has passed, for the life of the scope: a history's time limit.
    class ReadDeadline {
    public:
        explicit ReadDeadline(std::chrono::steady_clock::time_point until);
        ~ReadDeadline();
        ReadDeadline(const ReadDeadline&) = delete;
        ReadDeadline& operator=(const ReadDeadline&) = delete;

    private:
        const std::chrono::steady_clock::time_point* m_outer;
        const std::chrono::steady_clock::time_point m_until;
    };

    // The reads of the calling thread go through a reading connection of their own for the
    // life of the scope: a small page never waits for a long window's reads between two of
    // its chunks.
    class SmallReads {
    public:
        SmallReads();
        ~SmallReads();
        SmallReads(const SmallReads&) = delete;
        SmallReads& operator=(const SmallReads&) = delete;

    private:
        const bool m_outer;
    };

    // Rows that the history and list reads have handed out since the open.
    std::uint64_t HistoryRowsRead() const noexcept { return m_historyRowsRead.load(); }

private:
    // The write lock; the outermost one's end also ends any wait for another connection's lock.
    class WriteLock {
    public:
        explicit WriteLock(RecorderDB& db);
        // Waits for the lock until `until` at most, and then for another connection's lock
        // no later than that either; Held() tells whether it got it.
        WriteLock(RecorderDB& db, std::chrono::steady_clock::time_point until);
        ~WriteLock();
        WriteLock(const WriteLock&) = delete;
        WriteLock& operator=(const WriteLock&) = delete;
        bool Held() const { return m_lock.owns_lock(); }

    private:
        RecorderDB& m_db;
        std::unique_lock<std::recursive_mutex> m_lock;
    };
    // The queries' lock and connection: their own, or the writer's (under the write lock
    // alone) for a database in memory, which a second connection could not reach.
    class ReadLock {
    public:
        explicit ReadLock(RecorderDB& db);
        sqlite3pp::database& Db() const { return m_db; }

    private:
        std::lock_guard<std::recursive_mutex> m_lock;
        sqlite3pp::database& m_db;
    };
    // SQLite's busy handler of the write connection: waits up to the busy time-out, noting
    // since when.
    static int WaitForLock(void* db, int count);
    // SQLite's busy handler of the start's reads: waits until the lock is let go, or the stop.
    static int WaitAtStart(void* db, int count);
    // A read of the start (`read`): another program's lock met, also past SQLite's own
    // tries, is waited for until it is let go; the stop ends the wait, and the read throws
    // then as a check cut short does.
    // `opensIndex`: the read is the first of this process on the file, which sets up its
    // log's index; another process's lock on it, which SQLite tries for seconds without
    // hearing the stop, is waited for before.
    void ReadAtStart(const std::filesystem::path& file, const std::function<void()>& read, bool opensIndex = false);
    // Said once a start, in the log and to the service manager (no time asked for).
    void LockMetAtStart();
    // SQLite's progress handler of the reading connection: non-zero ends the statement.
    static int ReadProgress(void*);
    // SQLite's hook after each commit of the write connection, in place of its own
    // checkpoint: the log is written back once it holds kWriteBackPages.
    static int LogGrew(void* db, sqlite3* connection, const char* name, int pages);

    // How ConfigureDB takes the file at its path.
    enum class Taking {
        // At the start: with a write-ahead log beside it (a stop that was not clean left
        // it) taken and checked whole first; otherwise checked whole in the background.
        AtStart,
        // Found at the path while running: checked whole first; nothing may stand beside it.
        Found,
        // The recorder's own (the file open, or one it made), known by its identity.
        Own,
    };
    // Opens the file at the path and makes it the open one, once it is known to be the
    // recorder's (DatabaseOwnership.h): the connections open before are closed then. Throws
    // sqlite3pp::database_error, saying why, while the file cannot be taken. `checkWhole`
    // starts the check of the whole file in the background (a clean start always does).
    void ConfigureDB(const std::filesystem::path& file, Taking taking, const recorderdb::FileId* own,
                     bool checkWhole = false);
    // A file not yet known to be the recorder's is read on a connection that cannot write it,
    // returned: kept open until the writer has read, it keeps the log's index that it set up,
    // which the writer would otherwise set up again from the whole log. Its reads, and those
    // of the log's check, go through `counted` when the start asks for time.
    sqlite3pp::database CheckBeforeTaking(const std::filesystem::path& file, const recorderdb::FileId& id,
                                          Taking taking, bool logBeside, bool whole,
                                          std::optional<recorderdb::CountedReads>& counted);
    // The check of the whole file before it is taken: empty when whole, otherwise the damage.
    std::string CheckWhole(const std::filesystem::path& file, sqlite3pp::database& check, Taking taking);
    sqlite3pp::database OpenReader(const std::filesystem::path& file);
    // Empty while the database's path names the file open, and the names beside it the
    // log and the index open; otherwise what became of them.
    std::string FileChange();
    // The path names the file open (the log and index aside).
    bool OpenFileAtPath();
    // Before a write: files at the path that are not the ones open (removed, or others put
    // in their places) are seen to (TakeFileAtPath). False while the file cannot be written.
    bool EnsureFile();
    // What the open connections hold is written back into the file they hold, the
    // recorder's own log and index leave the path, and then: a removed file's history is
    // copied into a new file at the path, the same file is opened again (its log and index
    // were removed or replaced), or a file put in its place is taken when it is the
    // recorder's and whole. A log at the path that the recorder did not open is left where
    // it is, and nothing is taken beside it; a file that is not the recorder's is left as
    // it is. Throws, saying why, while nothing can be taken; returns what was kept.
    std::string TakeFileAtPath();
    void WriteBack();
    // The one way the log goes back into the file the connections hold (SQLite's checkpoint
    // of `mode`): only while the file's header still reads as the recorder's database, which
    // SQLite's own checkpoints never look at. The pages left in the log (0 when it writes
    // through none); -1, with why, when it failed or was refused.
    int WriteLogBack(int mode, std::string& why);
    recorderdb::FileId CopyHistory();
    // Closes every connection; a close deletes the log and index at the path by name, so
    // that is kept from it while they are not its own.
    void CloseConnections();
    static void KeepPrivate(const std::filesystem::path& file);
    // Runs the schema script unless it ran, after the connection's settings if a lock kept
    // them back; false, reported, when either fails.
    bool EnsureSchema();
    // The connection's settings, waiting for another connection's lock as a write does.
    bool TakeSettings();
    // After a failed write: the schema is made again before the next.
    void WriteFailed();

    // A snapshot's rows in the open transaction; false when its hub could not be
    // marked seen, and the rows written so far are to be undone.
    bool WriteSnapshot(const pbs::Device& snapshot, std::int64_t now);
    bool InsertBlankHub(const std::string& serial, std::int64_t time);
    bool InsertHub(const std::string& serial, const std::string& hardwareData, std::int64_t time);
    bool UpdateHubLastSeen(const std::string& serial, std::int64_t time);
    void InsertHubHealth(const pbs::Device& snapshot, const std::string& serial, std::int64_t time);
    bool InsertHubEvent(const std::string& serial, const char* eventName, std::int64_t time);
    bool InsertDevice(const std::string& serial, const std::string& data, std::int64_t time);
    // The device's row (when new) and its last sight, before an event of it.
    bool InsertDeviceSeen(const pbs::ConnectedDevice& device, std::int64_t time);
    bool UpdateDeviceLastSeen(const std::string& serial, std::int64_t time);
    void UpdateDeviceDetails(const std::string& serial, const std::string& phoneSerial,
                             const std::string& phoneIdentity, std::int64_t time);
    bool InsertPortState(const std::string& hubSerial, std::int32_t port, std::int64_t time,
                         const std::string& deviceSerial, const std::string& data);
    // A row whose key is taken: true, and counted, when `holder` (bound with the hub's
    // serial, the time and what `bind` adds) finds that the hub's sample of that second
    // holds it.
    bool SampleTaken(recorderdb::SampleRow row, const std::string& hubSerial, std::int64_t time, int port,
                     sqlite3pp::SqlText holder, const std::function<void(sqlite3pp::statement&)>& bind);
    // An event as it came, with the time it came at: a device's, with the hub and port it
    // named (a port below 1 or an empty hub names none), or a card's.
    struct QueuedEvent {
        const char* m_name = nullptr;
        std::int64_t m_time = 0;
        std::shared_ptr<const pbs::ConnectedDevice> m_device;
        int m_port = -1;
        std::string m_hub;
        std::string m_card;
        // The start-up reconciliation's discover "result", as JSON text.
        std::shared_ptr<const std::string> m_discovered;
        // Its place in the queue, from 1.
        std::uint64_t m_sequence = 0;
    };
    // What became of an event. Nothing: nothing to write now (an attach kept for a
    // collection, a kept one that its detach cancelled, a hub's own serial chip, a detach
    // whose attach was lost). Later: behind a lock, on a full disk, or before the file
    // could be opened again or its schema made; it waits and is written again. Failed:
    // refused for a reason waiting does not mend; it is lost, and counted.
    enum class EventWrite { Written, Nothing, Later, Failed };
    // A failed write's SQLite code as an outcome: busy, locked and full are Later, the rest Failed.
    static EventWrite WriteOutcome(int code);
    // One event at its time, in the caller's transaction or one of its own that `record`
    // failing rolls back; exceptions reported with the event's name.
    using EventRecord = std::function<bool(std::int64_t time)>;
    EventWrite WriteEvent(const char* eventName, sqlite3pp::transaction* transaction, const EventRecord& record,
                          std::int64_t time);
    // The event of a device, stamped with the time of the call; false for a device
    // without a serial.
    bool MakeDeviceEvent(QueuedEvent& event, const pbs::ConnectedDevice& device, const char* eventName, int port,
                         std::string hubSerial);
    // A device or card event, in the caller's transaction or in one of its own; the
    // decisions about kept attaches are made here alone.
    EventWrite WriteDeviceEvent(const QueuedEvent& event, sqlite3pp::transaction* transaction);
    EventWrite WriteCardEvent(const QueuedEvent& event, sqlite3pp::transaction* transaction);
    // The start-up reconciliation, in one transaction of its own and each device in a
    // savepoint: a device the database refuses is left out and its events counted as lost
    // (RecorderDBReconcile.cpp).
    EventWrite WriteReconciliation(const QueuedEvent& event);
    // A device event on a hub's port, or a detach on the port of the device's last attach.
    EventRecord DeviceEventRecord(const pbs::ConnectedDevice& device, const char* eventName, int port,
                                  const std::string& hubSerial);
    EventRecord DetachAtLastAttachRecord(const pbs::ConnectedDevice& device);
    // A device of this serial is a recorded hub's own serial chip, which the service names
    // on no hub: no device of the history.
    bool IsHubSerial(const std::string& serial);
    // The attaches that named no hub, recorded on the ports where these snapshots hold
    // their devices, inside the collection's transaction; which of the kept attaches were
    // written (or were a snapshot's hub itself), by position, ascending: they go once the
    // transaction has committed.
    std::vector<std::size_t> PlaceAttaches(std::span<const pbs::Device> snapshots, sqlite3pp::transaction& transaction);

    // The event queue (RecorderDBEventQueue.cpp): an event joins it, and its sequence is
    // returned; written from the front, on the calling thread, under the write lock: false
    // when an event met a lock or a full disk and waits. `outcome` is that of the event of
    // the sequence `watched` when it was written now.
    std::uint64_t Queue(QueuedEvent event);
    bool WriteQueue(std::uint64_t watched, EventWrite* outcome);
    // Queued on the calling thread and written there at once: true when it was recorded.
    bool RecordNow(QueuedEvent event);
    void RunEventWriter();
    void StopEventWriter();
    // An event of the queue lost: a lost attach leaves its device's next detach out (the
    // caller holds m_queueMutex); and counted by kind (the caller holds no queue lock: an
    // episode's line may start a timer).
    void MarkLost(const QueuedEvent& event);
    void CountLost(const QueuedEvent& event, recorderdb::Loss kind);
    // The device's next detach is left out; the caller holds m_queueMutex.
    void MarkAttachLost(const std::string& serial);
    // The events the stop could not write and the attaches never placed are counted, and
    // every loss since the start is given in one line.
    void LogLostEvents();

    std::recursive_mutex m_mutex;
    sqlite3pp::database m_db;
    // The queries' connection, after the writer's: it closes first. Its lock and the small
    // pages' are taken after m_mutex wherever both are held.
    std::recursive_mutex m_readMutex;
    sqlite3pp::database m_readDb;
    // The small pages' connection (SmallReads).
    std::recursive_mutex m_smallReadMutex;
    sqlite3pp::database m_smallReadDb;
    bool m_readsOnWriter = false;
    Clock m_clock;
    std::chrono::milliseconds m_busyTimeout{kBusyTimeout};
    // Write locks held by the thread that holds m_mutex.
    int m_writeDepth = 0;
    // Since when (steady clock ticks) a write waits for another connection's lock; 0 when none does.
    std::atomic<std::int64_t> m_lockWaitStart{0};
    // The end (steady clock ticks) of the wait of the write that holds the lock, when it
    // set one; 0 when none did.
    std::atomic<std::int64_t> m_writeUntil{0};
    // The queue, under a lock of its own that nothing holds while it waits for the database.
    std::mutex m_queueMutex;
    std::condition_variable m_queueChanged;
    std::deque<QueuedEvent> m_queue;
    std::uint64_t m_lastSequence = 0;
    // The event being written, which the queue's cap leaves alone.
    std::uint64_t m_inWriting = 0;
    bool m_writerEnds = false;
    // The health route found the files at the path changed: the event writer sees to it.
    bool m_fileCheckAsked = false;
    // Devices whose last attach was lost (dropped, failed for good): their next detach is
    // left out too. Under m_queueMutex, at most kMaxPendingEvents.
    std::set<std::string, std::less<>> m_attachLost;
    // Every loss of an event since the open, by kind; told once, at the stop.
    std::unique_ptr<recorderdb::EventLosses> m_losses;
    std::atomic<bool> m_lossesTold{false};
    // The rows of a hub's second sample within one second, left out.
    std::unique_ptr<recorderdb::SamplesTaken> m_samplesTaken;
    // Kept attaches, under the write lock.
    struct UnplacedAttach {
        std::shared_ptr<const pbs::ConnectedDevice> m_device;
        std::int64_t m_time;
    };
    std::deque<UnplacedAttach> m_unplacedAttaches;
    // The end of the stop's wait (steady clock ticks); 0 before the stop.
    std::atomic<std::int64_t> m_stopDeadline{0};
    std::atomic<std::uint64_t> m_historyRowsRead{0};
    // The port states of whole days counted before (DayCounts.h): counted by the queries,
    // forgotten by the writes.
    std::mutex m_dayCountsMutex;
    std::unique_ptr<recorderdb::DayCounts> m_dayCounts;
    // Writes that fail: a database that cannot be written fails every one of them, every
    // collection, and is logged once a minute rather than for each.
    lib::RepeatedFault m_writeFault{"RecorderDB: writing failed"};
    // Clients' search patterns that do not compile or run too long: their episode ends
    // after a quiet minute, however often a client sends them.
    lib::RepeatedFault m_patternFault =
        lib::RepeatedFault::CausedFromOutside("RecorderDB: search patterns refused", lib::logger::level::Warn);
    std::atomic<bool> m_schemaReady{false};
    // Guards m_schemaFailure, which the health route reads without the write lock.
    mutable std::mutex m_statusMutex;
    // The connection's settings were all taken; under the write lock.
    bool m_settingsTaken = false;
    // The file open, and the files at its path that the connections hold, under
    // m_statusMutex; none for a database in memory.
    std::filesystem::path m_file;
    bool m_fileKnown = false;
    std::unique_ptr<recorderdb::OpenFiles> m_open;
    // The file open, held for reading its header; closed once no connection holds it.
    std::unique_ptr<recorderdb::HeldFile> m_held;
    // Why the path could not be opened again, under m_statusMutex.
    std::string m_fileFailure;
    // A file found at the path and refused, not read again until it changes; under the write lock.
    std::unique_ptr<recorderdb::RefusedFile> m_refused;
    // The check of the whole file after a clean start.
    std::unique_ptr<recorderdb::WholeFileCheck> m_wholeCheck;
    // The start's, while the constructor runs: its ask for more time, the file it takes,
    // whether another program's lock on that file was said, and since when the start's busy
    // handler waits.
    std::function<void(std::chrono::microseconds, const std::string&)> m_askForTime;
    std::filesystem::path m_starting;
    bool m_lockSaidAtStart = false;
    std::chrono::steady_clock::time_point m_startWaitBegan;
    lib::RepeatedFault m_fileFault{"RecorderDB: the files at the database's path are not the ones open"};
    // An unmarked file is marked once its schema is made.
    bool m_unmarked = false;
    // Why the settings or the schema script failed, under m_statusMutex.
    std::string m_schemaFailure;
    // Writes the queue as events come, and again after kEventRetryPause while they wait.
    // Last: it starts once everything else is in place.
    std::thread m_eventWriter;
};

}  // namespace qdrm
