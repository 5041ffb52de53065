// Opening the database: its file, and the schema brought up to date at every open.
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <initializer_list>
#include <optional>
#include <utility>
#include <thread>

#include "CheckProgress.h"
#include "CountedReads.h"
#include "DatabaseFiles.h"
#include "DatabaseOwnership.h"
#include "DayCounts.h"
#include "EventLosses.h"
#include "IndexLock.h"
#include "LogFrames.h"
#include "SamplesTaken.h"
#include "WholeFileCheck.h"
#include "WriteStatement.h"
#include "qdrmlib/Log.h"
#include "qdrmlib/Settings.h"
#include "qdrmrecorder/db/RecorderDB.h"

namespace qdrm {

namespace {

// The connection's settings, at every open, and before the next write while a lock kept
// them back. Every commit is flushed to the disk, so that neither a program that dies nor a
// power cut loses what was committed. The log is written back into the file by the
// recorder itself (LogGrew), never by SQLite's automatic checkpoint. Reads go through a
// memory map: a history query touches thousands of scattered rows, each otherwise one
// system call. What a hub's savepoint must be able to undo is kept in memory (a few dozen
// pages), not written to a temporary file per collection.
constexpr sqlite3pp::SqlText kSettings =
    "PRAGMA journal_mode=WAL;"
    "PRAGMA synchronous=FULL;"
    "PRAGMA cache_size=-16384;"
    "PRAGMA temp_store=MEMORY;"
    "PRAGMA mmap_size=2147418112;";

// The queries' connection: the same reading settings, and it never writes.
constexpr sqlite3pp::SqlText kReaderSettings =
    "PRAGMA query_only=1;"
    "PRAGMA cache_size=-16384;"
    "PRAGMA temp_store=MEMORY;"
    "PRAGMA mmap_size=2147418112;";

std::int64_t SteadyTicks() { return std::chrono::steady_clock::now().time_since_epoch().count(); }

// The deadline of the reads of this thread, while a ReadDeadline is in scope: the reads
// run on the thread that answers the request, so its limit goes with it.
thread_local const std::chrono::steady_clock::time_point* tls_readDeadline = nullptr;
// The reads of this thread go through the small pages' connection.
thread_local bool tls_smallReads = false;
// The virtual machine's instructions between two looks at the clock.
constexpr int kProgressInstructions = 10000;
// A read of the start that met another program's lock past SQLite's own tries is tried
// again after this pause.
constexpr std::chrono::milliseconds kStartLockPause{200};
// How often a start that waits for another process to set up the log's index looks again.
constexpr std::chrono::milliseconds kIndexLockLook{100};

// The recorder's mark on a file it adopts (see DatabaseOwnership.h): "QREC", and the
// schema's version.
constexpr sqlite3pp::SqlText kMark = "PRAGMA application_id=1364346179; PRAGMA user_version=1;";

// The tables, run as one script at every open until it succeeds; every statement but the
// one dropping an index that older builds made leaves what exists alone. The phone
// columns are TEXT, so that a phone serial of digits keeps its leading zeros (a file made
// by an older build keeps its own declarations). The write lock is taken at once: a script
// that read first could not wait for another connection's lock, it would fail at once.
constexpr sqlite3pp::SqlText kSchema =
    "BEGIN IMMEDIATE;"
    "CREATE TABLE IF NOT EXISTS hub (ID INTEGER PRIMARY KEY, SerialNumber TEXT NOT NULL UNIQUE, Data BLOB, "
    "FirstSeen INTEGER, LastSeen INTEGER);"
    "CREATE TABLE IF NOT EXISTS device (ID INTEGER PRIMARY KEY, SerialNumber TEXT NOT NULL UNIQUE, "
    "PhoneIdentity TEXT, PhoneSerialNumber TEXT, Data BLOB NOT NULL, FirstSeen INTEGER, LastSeen INTEGER);"
    "CREATE TABLE IF NOT EXISTS health (HubID INTEGER, TimeStamp INTEGER, Data BLOB NOT NULL, "
    "PRIMARY KEY (HubID, TimeStamp), "
    "FOREIGN KEY (HubID) REFERENCES hub(ID) ON DELETE NO ACTION ON UPDATE NO ACTION);"
    "CREATE TABLE IF NOT EXISTS portstate (HubID INTEGER, PortID INTEGER, TimeStamp INTEGER, DeviceID INTEGER, "
    "Data BLOB NOT NULL, PRIMARY KEY (HubID, PortID, TimeStamp), "
    "FOREIGN KEY (HubID) REFERENCES hub(ID) ON DELETE NO ACTION ON UPDATE NO ACTION, "
    "FOREIGN KEY (DeviceID) REFERENCES device(ID) ON DELETE NO ACTION ON UPDATE NO ACTION);"
    "CREATE TABLE IF NOT EXISTS event_id (ID INTEGER PRIMARY KEY, Name STRING NOT NULL UNIQUE);"
    "CREATE TABLE IF NOT EXISTS events (ID INTEGER PRIMARY KEY, TimeStamp INTEGER, DeviceID INTEGER, "
    "EventID INTEGER, HubID INTEGER, HubPortID INTEGER, "
    "FOREIGN KEY (EventID) REFERENCES event_id(ID) ON DELETE NO ACTION ON UPDATE NO ACTION, "
    "FOREIGN KEY (DeviceID) REFERENCES device(ID) ON DELETE NO ACTION ON UPDATE NO ACTION, "
    "FOREIGN KEY (HubID) REFERENCES hub(ID) ON DELETE NO ACTION ON UPDATE NO ACTION);"
    "CREATE TABLE IF NOT EXISTS hub_events (ID INTEGER PRIMARY KEY, TimeStamp INTEGER, HubID INTEGER, "
    "EventID INTEGER, AcknowledgeTimeStamp INTEGER, "
    "FOREIGN KEY (EventID) REFERENCES event_id(ID) ON DELETE NO ACTION ON UPDATE NO ACTION, "
    "FOREIGN KEY (HubID) REFERENCES hub(ID) ON DELETE NO ACTION ON UPDATE NO ACTION);"
    "CREATE TABLE IF NOT EXISTS rfid_events (ID INTEGER PRIMARY KEY, TimeStamp INTEGER, EventID INTEGER, "
    "RFID TEXT NOT NULL);"
    "INSERT OR IGNORE INTO event_id (Name) VALUES ('usb-device-attached');"
    "INSERT OR IGNORE INTO event_id (Name) VALUES ('usb-device-detached');"
    "INSERT OR IGNORE INTO event_id (Name) VALUES ('over-temperature');"
    "INSERT OR IGNORE INTO event_id (Name) VALUES ('over-voltage');"
    "INSERT OR IGNORE INTO event_id (Name) VALUES ('under-voltage');"
    "INSERT OR IGNORE INTO event_id (Name) VALUES ('rfid-received');"
    "INSERT OR IGNORE INTO event_id (Name) VALUES ('rfid-removed');"
    "CREATE UNIQUE INDEX IF NOT EXISTS idx_events ON events (TimeStamp, DeviceID, EventID, ID DESC);"
    "CREATE UNIQUE INDEX IF NOT EXISTS idx_device ON portstate (DeviceID, TimeStamp);"
    "CREATE UNIQUE INDEX IF NOT EXISTS idx_device_time ON portstate (TimeStamp, DeviceID);"
    // Files of older builds hold a second index of the same columns as idx_device: every
    // port row paid for it and no query needs it. Those builds make it again at their open.
    "DROP INDEX IF EXISTS idx_device_device;"
    "CREATE UNIQUE INDEX IF NOT EXISTS idx_rfid_events ON rfid_events (RFID, TimeStamp, EventID);"
    "CREATE UNIQUE INDEX IF NOT EXISTS idx_rfid_time ON rfid_events (TimeStamp, ID);"
    // A hub's health history is read from this index alone, in order: the rows of one
    // hub lie far apart in the table, one page each.
    "CREATE INDEX IF NOT EXISTS idx_health_data ON health (HubID, TimeStamp, Data);"
    // The event lists are counted and read a page at a time, a device's in row order and
    // a hub's unacknowledged alarms in time order, without a walk through every event.
    "CREATE INDEX IF NOT EXISTS idx_events_device ON events (DeviceID);"
    "CREATE INDEX IF NOT EXISTS idx_hub_events_open ON hub_events (HubID, AcknowledgeTimeStamp, TimeStamp);"
    "COMMIT;";

// The write-ahead log and its index at the path, once every connection has read and so
// holds them (a connection opens the log when it first reads); none unless the writer
// writes through a log.
recorderdb::OpenFiles LogFilesHeld(sqlite3pp::database& writer, std::initializer_list<sqlite3pp::database*> readers,
                                   const std::filesystem::path& file) {
    recorderdb::OpenFiles held;
    try {
        sqlite3pp::statement mode(writer, "PRAGMA journal_mode;");
        if (!mode.NextRow() || mode.ColumnText(0) != "wal") return held;
    } catch (const sqlite3pp::database_error&) {
        // Unknown: any log at the path is then taken for none of the recorder's.
        return held;
    }
    // Reading opens the log at the path, which each then holds.
    for (sqlite3pp::database* reader : readers)
        if (*reader) reader->Execute("SELECT count(*) FROM sqlite_master;");
    held.m_log = recorderdb::IdOf(recorderdb::LogPath(file));
    held.m_index = recorderdb::IdOf(recorderdb::IndexPath(file));
    return held;
}

}  // namespace

std::filesystem::path RecorderDB::DefaultPath() { return lib::Settings::m_settingsPath / kFileName; }

std::int64_t RecorderDB::SystemClock() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

RecorderDB::RecorderDB(const std::filesystem::path& file, Clock clock, std::chrono::milliseconds busyTimeout,
                       StartControl start)
    : m_clock(std::move(clock)),
      m_busyTimeout(busyTimeout),
      m_losses(std::make_unique<recorderdb::EventLosses>(kMaxPendingEvents)),
      m_samplesTaken(std::make_unique<recorderdb::SamplesTaken>()),
      m_dayCounts(std::make_unique<recorderdb::DayCounts>()),
      m_open(std::make_unique<recorderdb::OpenFiles>()),
      m_wholeCheck(std::make_unique<recorderdb::WholeFileCheck>()) {
    {
        const std::stop_callback endChecks(start.stop, [this] { m_wholeCheck->EndAll(); });
        m_askForTime = std::move(start.askForTime);
        m_starting = file;
        ConfigureDB(file, Taking::AtStart, nullptr);
        // What the start said it waited for is over.
        if (m_lockSaidAtStart && m_askForTime) m_askForTime(std::chrono::microseconds(0), {});
        m_askForTime = nullptr;
    }
    m_eventWriter = std::thread([this] { RunEventWriter(); });
}

// A database closed without a Recorder's stop (or after a query kept it open past one)
// loses no kept event unseen either.
RecorderDB::~RecorderDB() {
    WritePendingEventsAtStop();
    // Another file still stands at the path: the one open goes with the close, and with it
    // the history, unless someone moved it elsewhere.
    if (!OpenFileAtPath())
        QDRM_LOG_ERROR("RecorderDB: %s is not the database file the recorder had open: that file is closed, and the "
                       "history it holds is lost unless it was kept elsewhere",
                       m_file.c_str());
    CloseConnections();
}

RecorderDB::WriteLock::WriteLock(RecorderDB& db) : m_db(db), m_lock(db.m_mutex) { ++m_db.m_writeDepth; }

RecorderDB::WriteLock::WriteLock(RecorderDB& db, std::chrono::steady_clock::time_point until)
    : m_db(db), m_lock(db.m_mutex, std::defer_lock) {
    // Asked again and again, as SQLite's own time-out does: a timed mutex would do, but
    // the thread sanitizer cannot follow its timed lock.
    for (int tries = 0; !m_lock.try_lock(); ++tries) {
        const auto left = until - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero()) return;
        const std::chrono::milliseconds step{tries < 6 ? (1 << tries) : 50};
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(step, left));
    }
    if (m_db.m_writeDepth++ == 0) m_db.m_writeUntil = until.time_since_epoch().count();
}

RecorderDB::WriteLock::~WriteLock() {
    if (!Held()) return;
    if (--m_db.m_writeDepth == 0) {
        m_db.m_lockWaitStart = 0;
        m_db.m_writeUntil = 0;
    }
}

int RecorderDB::WaitAtStart(void* db, int count) {
    auto& self = *static_cast<RecorderDB*>(db);
    const auto now = std::chrono::steady_clock::now();
    if (count == 0) self.m_startWaitBegan = now;
    // Most locks are held briefly: only a wait that lasts is said.
    if (now - self.m_startWaitBegan >= kLockWaitReported) self.LockMetAtStart();
    const std::chrono::milliseconds step{count < 7 ? (1 << count) : 100};
    return self.m_wholeCheck->Wait(step) ? 1 : 0;
}

void RecorderDB::ReadAtStart(const std::filesystem::path& file, const std::function<void()>& read, bool opensIndex) {
    const auto stopped = [&] {
        return sqlite3pp::database_error(
            file.string() + " is not taken: the stop came while the start waited for another program's lock",
            SQLITE_INTERRUPT);
    };
    // The look opens and closes the index, which drops every lock this process holds on it:
    // only before the first read, while no connection of the start has the index open (a
    // read that failed keeps its connection's). Later locks are met by SQLite's own tries.
    bool look = opensIndex;
    for (;;) {
        // A lock taken again between this look and SQLite's read is met by SQLite's own tries.
        while (look && recorderdb::IndexSetUpByAnother(recorderdb::IndexPath(file))) {
            LockMetAtStart();
            if (!m_wholeCheck->Wait(kIndexLockLook)) throw stopped();
        }
        look = false;
        try {
            read();
            return;
        } catch (const sqlite3pp::database_error& e) {
            // Also SQLite's protocol error: its own tries of the log index's locks ran out.
            if (!recorderdb::WholeFileCheck::MetALock(e)) throw;
            LockMetAtStart();
            if (!m_wholeCheck->Wait(kStartLockPause)) throw stopped();
        }
    }
}

void RecorderDB::LockMetAtStart() {
    if (std::exchange(m_lockSaidAtStart, true)) return;
    QDRM_LOG_WARN("RecorderDB: another program holds a lock on the database file %s: the start waits until it is "
                  "let go",
                  m_starting.c_str());
    if (m_askForTime)
        m_askForTime(std::chrono::microseconds(0),
                     "Waiting for another program to let go of its lock on " + m_starting.string());
}

int RecorderDB::WaitForLock(void* db, int count) {
    auto& self = *static_cast<RecorderDB*>(db);
    const std::int64_t now = SteadyTicks();
    // Each statement counts its own waits from 0.
    if (count == 0 || self.m_lockWaitStart.load() == 0) self.m_lockWaitStart = now;
    const auto waited = std::chrono::steady_clock::duration(now - self.m_lockWaitStart.load());
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(self.m_busyTimeout - waited);
    // Once the stop has begun, no write waits past its end; nor past the end of its own wait.
    for (const std::int64_t end : {self.m_stopDeadline.load(), self.m_writeUntil.load()})
        if (end != 0)
            left = std::min(left, std::chrono::duration_cast<std::chrono::milliseconds>(
                                      std::chrono::steady_clock::duration(end - now)));
    if (left.count() <= 0) return 0;
    // Short sleeps first, as SQLite's own time-out does: most locks are held briefly.
    const std::chrono::milliseconds step{count < 7 ? (1 << count) : 100};
    std::this_thread::sleep_for(std::min(step, left));
    return 1;
}

void RecorderDB::BeginStop() {
    const auto wait = std::chrono::duration_cast<std::chrono::steady_clock::duration>(m_busyTimeout);
    std::int64_t none = 0;
    m_stopDeadline.compare_exchange_strong(none, SteadyTicks() + wait.count());
    // A check of a large file would hold the stop for as long as its walk lasts.
    m_wholeCheck->EndAll();
}

void RecorderDB::ConfigureDB(const std::filesystem::path& file, Taking taking, const recorderdb::FileId* own,
                             bool checkWhole) {
    namespace rd = recorderdb;
    QDRM_LOG_DEBUG(recorderdb::kDatabaseSection, "Opening database at %s", file.c_str());
    // A database in memory (or a temporary one) is the writer's connection's alone.
    const bool inMemory = file.empty() || file == ":memory:";
    rd::FileId id;
    bool unclean = false;
    // Closed after the connections, should this open fail: its close would drop their locks.
    std::unique_ptr<rd::HeldFile> held;
    // The start's check connection, kept until the writer has read (CheckBeforeTaking), and
    // what counts its reads, which outlives it.
    std::optional<rd::CountedReads> counted;
    sqlite3pp::database check;
    if (own) {
        id = *own;
    } else if (!inMemory) {
        std::optional<rd::Header> header = rd::ReadHeader(file);
        unclean = taking == Taking::AtStart && rd::IdOf(rd::LogPath(file));
        // SQLite deletes a log that stands beside an empty file, or one that it makes.
        if (unclean && (!header || header->m_empty))
            throw sqlite3pp::database_error(rd::NotItsLog(file), SQLITE_CANTOPEN);
        // Made by the recorder alone, never by SQLite, which would open whatever was put
        // at the path meanwhile.
        if (!header) header = rd::Header{rd::CreateEmpty(file), true, false};
        id = header->m_id;
        check = CheckBeforeTaking(file, id, taking, unclean, taking == Taking::Found || unclean, counted);
    }
    // Only the start takes a log it did not open (a stop that was not clean left it); one
    // put there while the file was checked is looked for now.
    if (!inMemory && taking != Taking::AtStart && rd::IdOf(rd::LogPath(file)))
        throw sqlite3pp::database_error(rd::NotItsLog(file), SQLITE_CANTOPEN);
    sqlite3pp::database db = rd::Connect(file, SQLITE_OPEN_READWRITE | (inMemory ? SQLITE_OPEN_CREATE : 0));
    // Another file moved onto the path since it was checked is not written.
    if (!inMemory) held = std::make_unique<rd::HeldFile>(file, id);
    // In place of SQLite's automatic checkpoint, which would write into whatever file stands
    // at the file's place.
    sqlite3_wal_hook(db.Handle(), &RecorderDB::LogGrew, this);
    // Read through the connection that writes too: what only a writer meets (no room for
    // the log's index on a full disk) is said before anything is written. The start waits
    // for another program's lock as long as it lasts.
    bool marked = false;
    if (taking == Taking::AtStart) {
        sqlite3_busy_handler(db.Handle(), &RecorderDB::WaitAtStart, this);
        ReadAtStart(file, [&] { marked = rd::CheckOwnDatabase(db, file); });
    } else {
        marked = rd::CheckOwnDatabase(db, file);
    }
    check = sqlite3pp::database();
    // Another connection's lock (a backup, an inspection) is waited for, not failed on.
    sqlite3_busy_handler(db.Handle(), &RecorderDB::WaitForLock, this);
    // Another connection's lock fails them at once: they are taken before the next write.
    const bool settingsTaken = db.Execute(kSettings) == SQLITE_OK;
    if (!settingsTaken)
        QDRM_LOG_WARN("RecorderDB: the settings of %s are not all taken: %s; they are taken before the next write",
                      file.c_str(), db.ErrorMessage());
    sqlite3pp::database reader, smallReader, checker;
    rd::OpenFiles open;
    if (!inMemory) {
        reader = OpenReader(file);
        smallReader = OpenReader(file);
        // Opened with the others, while the files at the path are the ones checked: opened
        // later, it would make a log of its own at the path had the recorder's been removed
        // meanwhile. It only reads: its close never writes the log back, nor deletes anything.
        if (checkWhole || (taking == Taking::AtStart && !unclean)) checker = rd::Connect(file, SQLITE_OPEN_READONLY);
        open = LogFilesHeld(db, {&reader, &smallReader, &checker}, file);
        open.m_file = id;
        if (rd::IdOf(file) != id) throw sqlite3pp::database_error(rd::ChangedMeanwhile(file), SQLITE_BUSY);
        KeepPrivate(file);
    }
    WriteLock lock(*this);
    CloseConnections();
    m_db = std::move(db);
    {
        std::scoped_lock readers(m_readMutex, m_smallReadMutex);
        m_readDb = std::move(reader);
        m_smallReadDb = std::move(smallReader);
    }
    // Read without a lock by the queries: it never changes after the start.
    if (taking == Taking::AtStart) m_readsOnWriter = inMemory;
    {
        std::lock_guard status(m_statusMutex);
        m_file = file;
        m_fileKnown = !inMemory;
        *m_open = open;
        m_held = std::move(held);
        m_fileFailure.clear();
    }
    m_unmarked = !marked;
    m_settingsTaken = settingsTaken;
    m_schemaReady = false;
    // A schema that cannot be made now (a full disk) is made before the next write.
    EnsureSchema();
    if (checker) m_wholeCheck->Start(file, std::move(checker));
}

sqlite3pp::database RecorderDB::CheckBeforeTaking(const std::filesystem::path& file, const recorderdb::FileId& id,
                                                  Taking taking, bool logBeside, bool whole,
                                                  std::optional<recorderdb::CountedReads>& counted) {
    namespace rd = recorderdb;
    const bool atStart = taking == Taking::AtStart;
    // The reads of the start's check are counted, the log's own check first: the service
    // manager gives it more time while they go on.
    if (atStart && whole && m_askForTime) counted.emplace();
    std::optional<rd::CheckProgress> progress;
    if (counted)
        progress.emplace(*counted, m_askForTime,
                         "Checking the database file " + file.string() +
                             " whole before it is taken, as the stop before was not clean");
    // What the log holds is checked with the file: frames that SQLite would not read lose
    // the commits after them without a word. The stop ends it, the check owed to the next start.
    if (logBeside && whole) {
        const std::filesystem::path log = rd::LogPath(file);
        std::string damage;
        try {
            damage = rd::LogDamage(log, [&](std::uint64_t bytes) {
                if (counted) counted->Add(bytes);
                return m_wholeCheck->Wait(std::chrono::milliseconds(0));
            });
        } catch (const sqlite3pp::database_error& e) {
            if (!rd::WholeFileCheck::CutShort(e)) throw;
            throw sqlite3pp::database_error(file.string() + " is not taken: the check of its write-ahead log was cut "
                                                            "short by the stop, and it is checked at the next start",
                                            e.Code());
        }
        if (!damage.empty())
            throw sqlite3pp::database_error(file.string() + " is damaged: its write-ahead log " + log.string() + " " +
                                                damage + "; it is left as it is",
                                            SQLITE_CORRUPT);
    }
    // Without a log beside it the file is read as it lies: nothing beside it is made or taken.
    sqlite3pp::database check = logBeside
                                    ? rd::Connect(file, SQLITE_OPEN_READONLY, counted ? counted->Vfs() : nullptr)
                                    : rd::Connect(rd::AsItLies(file), SQLITE_OPEN_READONLY | SQLITE_OPEN_URI);
    // A lock met by the first read below is waited for without asking for time for what was
    // read before (the log's check, the file's first bytes as it was opened).
    if (progress) progress->Settle();
    {
        if (atStart) {
            sqlite3_busy_handler(check.Handle(), &RecorderDB::WaitAtStart, this);
            // The start's first read: nothing of this process holds the index yet.
            ReadAtStart(file, [&] { rd::CheckOwnDatabase(check, file); }, logBeside);
        } else {
            rd::CheckOwnDatabase(check, file);
        }
        if (whole) {
            // A large file takes minutes: said, as nothing is written meanwhile.
            QDRM_LOG_INFO("RecorderDB: the database file %s is checked whole before it is taken", file.c_str());
            const auto began = std::chrono::steady_clock::now();
            const std::string damage = CheckWhole(file, check, taking);
            progress.reset();
            if (!damage.empty())
                throw sqlite3pp::database_error(file.string() + " is damaged: " + damage + "; it is left as it is",
                                                SQLITE_CORRUPT);
            const auto took =
                std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - began).count();
            const std::string said = file.string() + " is whole (checked in " + std::to_string(took) + " s)";
            QDRM_LOG_INFO("RecorderDB: the database file %s", said.c_str());
            if (atStart && m_askForTime) m_askForTime(std::chrono::microseconds(0), "The database file " + said);
        }
    }
    if (rd::IdOf(file) != id) throw sqlite3pp::database_error(rd::ChangedMeanwhile(file), SQLITE_BUSY);
    return check;
}

std::string RecorderDB::CheckWhole(const std::filesystem::path& file, sqlite3pp::database& check, Taking taking) {
    namespace rd = recorderdb;
    try {
        // The start has nothing else to do: it waits for another program's lock as long as
        // it lasts. A file found while running is tried again before the next write.
        return m_wholeCheck->Damage(check, taking == Taking::AtStart);
    } catch (const sqlite3pp::database_error& e) {
        if (rd::WholeFileCheck::CutShort(e))
            throw sqlite3pp::database_error(file.string() + " is not taken: " + e.what() +
                                                ", and it is checked at the next start",
                                            e.Code());
        if (rd::WholeFileCheck::MetALock(e))
            throw sqlite3pp::database_error(file.string() + " is not taken: its check could not run: " + e.what() +
                                                "; it is checked before it is taken",
                                            e.Code());
        throw sqlite3pp::database_error(file.string() + " could not be checked whole: " + e.what() +
                                            "; it is left as it is",
                                        e.Code());
    }
}

RecorderDB::ReadDeadline::ReadDeadline(std::chrono::steady_clock::time_point until)
    : m_outer(tls_readDeadline), m_until(m_outer ? std::min(*m_outer, until) : until) {
    tls_readDeadline = &m_until;
}

RecorderDB::ReadDeadline::~ReadDeadline() { tls_readDeadline = m_outer; }

int RecorderDB::ReadProgress(void*) {
    return tls_readDeadline && std::chrono::steady_clock::now() > *tls_readDeadline ? 1 : 0;
}

RecorderDB::SmallReads::SmallReads() : m_outer(tls_smallReads) { tls_smallReads = true; }

RecorderDB::SmallReads::~SmallReads() { tls_smallReads = m_outer; }

// One lock, never a reader's lock and then the write lock: the write lock is taken first
// wherever both are held (the connections closed), and two orders could deadlock.
RecorderDB::ReadLock::ReadLock(RecorderDB& db)
    : m_lock(db.m_readsOnWriter ? db.m_mutex : tls_smallReads ? db.m_smallReadMutex : db.m_readMutex),
      m_db(db.m_readsOnWriter ? db.m_db : tls_smallReads ? db.m_smallReadDb : db.m_readDb) {}

sqlite3pp::database RecorderDB::OpenReader(const std::filesystem::path& file) {
    sqlite3pp::database reader = recorderdb::Connect(file, SQLITE_OPEN_READWRITE);
    sqlite3_progress_handler(reader.Handle(), kProgressInstructions, &RecorderDB::ReadProgress, nullptr);
    // Under the write-ahead log a reader waits for nobody; without it, for a writer's commit.
    sqlite3_busy_timeout(reader.Handle(), static_cast<int>(m_busyTimeout.count()));
    if (reader.Execute(kReaderSettings) != SQLITE_OK)
        QDRM_LOG_WARN("RecorderDB: the reading settings of %s are not all taken : %s", file.c_str(),
                      reader.ErrorMessage());
    return reader;
}

bool RecorderDB::TakeSettings() {
    // SQLite calls no busy handler for the change to the write-ahead log: it is asked again
    // as the busy handler would.
    int code = SQLITE_OK;
    for (int tries = 0; ((code = m_db.Execute(kSettings)) & 0xff) == SQLITE_BUSY; ++tries)
        if (WaitForLock(this, tries) == 0) break;
    m_lockWaitStart = 0;
    if (code != SQLITE_OK) return false;
    QDRM_LOG_INFO("RecorderDB: the settings of %s are taken", m_file.c_str());
    if (m_fileKnown) {
        std::scoped_lock readers(m_readMutex, m_smallReadMutex);
        const recorderdb::OpenFiles held = LogFilesHeld(m_db, {&m_readDb, &m_smallReadDb}, m_file);
        std::lock_guard status(m_statusMutex);
        m_open->m_log = held.m_log;
        m_open->m_index = held.m_index;
    }
    return true;
}

bool RecorderDB::EnsureSchema() {
    WriteLock lock(*this);
    if (!EnsureFile()) return false;
    if (m_schemaReady) return true;
    // Settings that a lock kept back (or a full disk) come first, or the file would stay
    // without its write-ahead log: readers and the writer would wait for each other.
    if (!m_settingsTaken) m_settingsTaken = TakeSettings();
    if (m_settingsTaken && m_db.Execute(kSchema) == SQLITE_OK &&
        (!m_unmarked || m_db.Execute(kMark) == SQLITE_OK)) {
        m_schemaReady = true;
        m_unmarked = false;
        std::lock_guard status(m_statusMutex);
        m_schemaFailure.clear();
        return true;
    }
    const int code = m_db.ErrorCode();
    const std::string failure = m_db.ErrorMessage();
    // A script stopped half-way leaves its BEGIN open.
    if (m_db.InTransaction()) m_db.Execute("ROLLBACK");
    m_writeFault.Occurred("Error creating database (%d) : %s", code, failure.c_str());
    std::lock_guard status(m_statusMutex);
    m_schemaFailure = failure;
    return false;
}

void RecorderDB::WriteFailed() {
    WriteLock lock(*this);
    // A table that went missing is made again before the next write.
    m_schemaReady = false;
}

bool RecorderDB::CanRecord(std::string& reason) {
    if (const std::string change = FileChange(); !change.empty()) {
        {
            // Seen to now, not only before a write that may be a collection away: a log
            // removed holds the latest history only until the program ends.
            std::lock_guard queue(m_queueMutex);
            m_fileCheckAsked = true;
        }
        m_queueChanged.notify_one();
        std::lock_guard status(m_statusMutex);
        reason = change + (m_fileFailure.empty() ? ": it is opened again before the next write"
                                                 : "; opening it again failed: " + m_fileFailure);
        return false;
    }
    if (const std::string damage = m_wholeCheck->Found(); !damage.empty()) {
        std::lock_guard status(m_statusMutex);
        reason = "The database file " + m_file.string() + " is damaged: " + damage;
        return false;
    }
    // Only what the writes left behind: a health probe must not wait behind a write that
    // waits for another process.
    {
        std::lock_guard status(m_statusMutex);
        if (!m_schemaReady && !m_schemaFailure.empty()) {
            reason = "The database could not be set up: " + m_schemaFailure;
            return false;
        }
    }
    if (const std::int64_t since = m_lockWaitStart.load(); since != 0) {
        const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::duration(SteadyTicks() - since));
        if (waited >= kLockWaitReported) {
            reason = "Another connection holds the database's write lock: a write has waited " +
                     std::to_string(waited.count() / 1000) + " s for it";
            return false;
        }
    }
    if (m_writeFault.Active()) {
        reason = "Writing to the database fails: " + m_writeFault.Reason();
        return false;
    }
    return true;
}

}  // namespace qdrm
