// The recorder's database as the snapshot collector fills it: the schema, one snapshot
// per hub and port, alarms, and transactions that fail.
#include <gtest/gtest.h>

#include <span>
#include <thread>
#include <vector>

#include "CapturingAppender.h"
#include "Eventually.h"
#include "RecorderTestSupport.h"
#include "qdrmrecorder/db/RecorderDB.h"
#include "qdrmrecorder/sqlite/Transaction.h"

namespace {

using qdrm::RecorderDB;
using qdrm::test::Reader;
using qdrm::test::SnapshotBuilder;
namespace pbs = qdrm::pbs;

class RecorderStore : public qdrm::test::DatabaseFixture, public ::testing::Test {
protected:
    RecorderDB& Db() {
        if (!m_db) m_db = std::make_unique<RecorderDB>(File(), m_clock.Function());
        return *m_db;
    }

    std::unique_ptr<RecorderDB> m_db;
};

TEST_F(RecorderStore, ANewDatabaseNumbersTheEventsInOrderAndReopeningChangesNothing) {
    Db();
    const std::vector<std::string> names = {"usb-device-attached", "usb-device-detached", "over-temperature",
                                            "over-voltage",        "under-voltage",       "rfid-received",
                                            "rfid-removed"};
    Reader reader(File());
    EXPECT_EQ(reader.Column("SELECT Name FROM event_id ORDER BY ID"), names);
    EXPECT_EQ(reader.Column("SELECT ID FROM event_id ORDER BY ID"),
              (std::vector<std::string>{"1", "2", "3", "4", "5", "6", "7"}));
    EXPECT_EQ(reader.Column("PRAGMA journal_mode"), std::vector<std::string>{"wal"});

    m_db.reset();
    Db();
    EXPECT_EQ(reader.Column("SELECT Name FROM event_id ORDER BY ID"), names);
    EXPECT_EQ(reader.Column("SELECT name FROM sqlite_master WHERE name LIKE 'idx_%' ORDER BY name"),
              (std::vector<std::string>{"idx_device", "idx_device_time", "idx_events", "idx_events_device",
                                        "idx_health_data", "idx_hub_events_open", "idx_rfid_events", "idx_rfid_time"}));
}

TEST_F(RecorderStore, AFileWithTheDuplicatePortIndexOfOlderBuildsLosesItAndReadsBackAsBefore) {
    SnapshotBuilder snapshot("HUB1");
    snapshot.Device(1, "DEV1");
    snapshot.Device(2, "DEV2");
    for (std::int64_t time : {100, 130}) {
        m_clock.Set(time);
        ASSERT_TRUE(Db().StoreState(snapshot.Get()));
    }
    m_db.reset();
    {
        // As older builds made their files.
        Reader older(File());
        ASSERT_EQ(older.Database().Execute("CREATE UNIQUE INDEX idx_device_device ON portstate (DeviceID, TimeStamp);"),
                  0);
    }
    m_clock.Set(160);
    ASSERT_TRUE(Db().StoreState(snapshot.Get()));

    Reader reader(File());
    EXPECT_EQ(reader.Number("SELECT count(*) FROM sqlite_master WHERE name = 'idx_device_device'"), 0);
    const auto states = qdrm::test::ReadHistory<qdrm::query::CollectDeviceInfoData>(
        qdrm::history::OpenDeviceStateHistory, Db(), "DEV2", 0, 0);
    ASSERT_TRUE(states);
    std::vector<std::int64_t> times;
    for (const auto& state : *states) times.push_back(state.m_bucketTime);
    EXPECT_EQ(times, (std::vector<std::int64_t>{100, 130, 160}));
    // A device's port history is still read through an index rather than the whole table.
    {
        qdrm::sqlite3pp::statement plan(reader.Database(), "EXPLAIN QUERY PLAN SELECT PortID FROM portstate "
                                                           "WHERE DeviceID = 2 AND TimeStamp >= 100");
        ASSERT_TRUE(plan.NextRow());
        EXPECT_EQ(plan.ColumnText(3), "SEARCH portstate USING INDEX idx_device (DeviceID=? AND TimeStamp>?)");
    }

    // An older build opening the file again makes its index again; the file stays sound.
    m_db.reset();
    ASSERT_EQ(reader.Database().Execute("CREATE UNIQUE INDEX IF NOT EXISTS idx_device_device ON portstate "
                                        "(DeviceID, TimeStamp);"),
              0);
    EXPECT_EQ(reader.Column("PRAGMA integrity_check"), std::vector<std::string>{"ok"});
}

TEST_F(RecorderStore, OneSnapshotWritesHubHealthDevicesAndThePortsThatMatter) {
    SnapshotBuilder snapshot("HUB1", 6);
    snapshot.Rails(5.1f, 0);
    snapshot.Device(1, "DEV1");
    snapshot.Port(2, pbs::PortMode_Sync, 120);       // current without a device: a row, no device
    snapshot.Port(3, pbs::PortMode_Sync, 0);         // on, no current, no device: nothing
    snapshot.Port(4, pbs::PortMode_Off, 300);        // off: nothing
    snapshot.Device(5, "DEV5", 0).set_m_mode(pbs::PortMode_Off);  // a device always gets its row
    m_clock.Set(1700000000);
    ASSERT_TRUE(Db().StoreState(snapshot.Get()));

    Reader reader(File());
    EXPECT_EQ(reader.Column("SELECT SerialNumber || ':' || FirstSeen || ':' || LastSeen FROM hub"),
              std::vector<std::string>{"HUB1:1700000000:1700000000"});
    EXPECT_EQ(reader.Column("SELECT TimeStamp FROM health"), std::vector<std::string>{"1700000000"});
    EXPECT_EQ(reader.Column("SELECT PortID || ':' || ifnull(DeviceID, 'NULL') || ':' || TimeStamp FROM portstate "
                            "ORDER BY PortID"),
              (std::vector<std::string>{"1:1:1700000000", "2:NULL:1700000000", "5:2:1700000000"}));
    // The port row keeps the battery and the state but not the device, which the row links.
    pbs::SlotState stored;
    ASSERT_TRUE(stored.ParseFromString(reader.Column("SELECT Data FROM portstate WHERE PortID = 1").at(0)));
    EXPECT_FALSE(stored.has_m_connecteddevice());
    EXPECT_EQ(stored.m_milliamps(), 500);
    EXPECT_EQ(reader.Number("SELECT count(*) FROM hub_events"), 0);
}

TEST_F(RecorderStore, ADeviceKeepsItsFirstRecordWhileLastSeenAndPhoneTextsFollow) {
    SnapshotBuilder first("HUB1");
    first.Device(1, "DEV1", 500, "First name");
    m_clock.Set(100);
    ASSERT_TRUE(Db().StoreState(first.Get()));

    SnapshotBuilder second("HUB1");
    auto& port = second.Device(1, "DEV1", 500, "Renamed");
    port.mutable_m_battery()->set_m_internalserialnumber("0123");
    port.mutable_m_battery()->set_m_identity("Ann's phone");
    m_clock.Set(130);
    ASSERT_TRUE(Db().StoreState(second.Get()));

    qdrm::query::FetchDeviceInformation device;
    ASSERT_TRUE(Db().FetchDeviceDetails(device, "DEV1"));
    EXPECT_EQ(device.m_description, "First name");
    EXPECT_EQ(device.m_firstSeen, 100);
    EXPECT_EQ(device.m_lastSeen, 130);
    // Digits only, yet a text: its leading zero stays.
    EXPECT_EQ(device.m_phoneSerialNumber, "0123");
    EXPECT_EQ(device.m_phoneIdentity, "Ann's phone");
    Reader reader(File());
    EXPECT_EQ(reader.Column("SELECT typeof(PhoneSerialNumber) FROM device"), std::vector<std::string>{"text"});
}

TEST_F(RecorderStore, AFileMadeWithTheOldPhoneColumnsKeepsThem) {
    {
        qdrm::sqlite3pp::database old(File(), 0x00000006);
        ASSERT_EQ(old.Execute("CREATE TABLE device (ID INTEGER PRIMARY KEY, SerialNumber TEXT NOT NULL UNIQUE, "
                              "PhoneIdentity STRING, PhoneSerialNumber STRING, Data BLOB NOT NULL, FirstSeen INTEGER, "
                              "LastSeen INTEGER);"),
                  0);
    }
    Db();
    Reader reader(File());
    EXPECT_EQ(reader.Column("SELECT type FROM pragma_table_info('device') WHERE name = 'PhoneSerialNumber'"),
              std::vector<std::string>{"STRING"});
    EXPECT_EQ(reader.Number("SELECT count(*) FROM event_id"), 7);
}

TEST_F(RecorderStore, RailAndTemperatureFlagsGiveAlarmsInEverySnapshotWhileTheyLast) {
    SnapshotBuilder snapshot("HUB1");
    snapshot.Rails(5.0f, 0, 13.9f, pbs::VoltageFlags_UnderAndOverVoltage).Temperature(71.0f, 2);
    m_clock.Set(100);
    ASSERT_TRUE(Db().StoreState(snapshot.Get()));
    m_clock.Set(130);
    ASSERT_TRUE(Db().StoreState(snapshot.Get()));

    Reader reader(File());
    EXPECT_EQ(reader.Column("SELECT x.TimeStamp || ':' || n.Name FROM hub_events x JOIN event_id n ON n.ID = x.EventID "
                            "WHERE AcknowledgeTimeStamp = 0 ORDER BY x.ID"),
              (std::vector<std::string>{"100:over-temperature", "100:over-voltage", "100:under-voltage",
                                        "130:over-temperature", "130:over-voltage", "130:under-voltage"}));
}

// A snapshot without health (the hub's readings were not current) stores no health
// sample, which would be zeros or old readings under a fresh time, and no alarm; the
// rest of it is stored, and the hub's next snapshot with health adds its sample.
TEST_F(RecorderStore, ASnapshotWithoutHealthStoresNoHealthRowButEverythingElse) {
    SnapshotBuilder snapshot("HUB1");
    snapshot.Device(1, "DEV1");
    m_clock.Set(100);
    ASSERT_TRUE(Db().StoreState(snapshot.Get()));
    Reader reader(File());
    EXPECT_EQ(reader.Number("SELECT count(*) FROM health"), 0);
    EXPECT_EQ(reader.Number("SELECT count(*) FROM hub_events"), 0);
    EXPECT_EQ(reader.Column("SELECT SerialNumber || ':' || LastSeen FROM hub"), std::vector<std::string>{"HUB1:100"});
    EXPECT_EQ(reader.Column("SELECT SerialNumber FROM device"), std::vector<std::string>{"DEV1"});
    EXPECT_EQ(reader.Column("SELECT PortID || ':' || TimeStamp FROM portstate"), std::vector<std::string>{"1:100"});

    snapshot.Rails(5.1f, pbs::VoltageFlags_OverVoltage);
    m_clock.Set(130);
    ASSERT_TRUE(Db().StoreState(snapshot.Get()));
    EXPECT_EQ(reader.Column("SELECT TimeStamp FROM health"), std::vector<std::string>{"130"});
    EXPECT_EQ(reader.Column("SELECT TimeStamp FROM hub_events"), std::vector<std::string>{"130"});
}

// Snapshots of a hub within one second (a short period, a clock stepped back across a
// sample): the first keeps the second's health row, alarms and port rows, the later ones
// only update the hub. Their rows are left out as duplicates, which is no write fault: the
// health route stays OK, the episode is logged once and the stop gives the count. A key
// taken by another hub's row (a device on two hubs in one second) stays a write fault.
TEST_F(RecorderStore, ASecondSnapshotInTheSameSecondKeepsItsHubUpdateButAddsNoSamples) {
    auto& log = qdrm::test::CapturingAppender::Instance();
    log.Clear();
    SnapshotBuilder snapshot("HUB1");
    snapshot.Rails(5.0f, pbs::VoltageFlags_OverVoltage).Device(1, "DEV1");
    snapshot.Device(2, "DEV2");
    snapshot.Port(3, pbs::PortMode_Charging, 300);
    ASSERT_TRUE(Db().StoreState(snapshot.Get()));
    snapshot.Mutable().mutable_m_hardwareinfo()->set_m_firmwarerevision("2.2.0");
    for (int again = 0; again < 2; ++again) ASSERT_TRUE(Db().StoreState(snapshot.Get()));
    std::string reason;
    EXPECT_TRUE(Db().CanRecord(reason)) << reason;

    Reader reader(File());
    EXPECT_EQ(reader.Number("SELECT count(*) FROM health"), 1);
    EXPECT_EQ(reader.Number("SELECT count(*) FROM hub_events"), 1);
    EXPECT_EQ(reader.Column("SELECT PortID FROM portstate ORDER BY PortID"), (std::vector<std::string>{"1", "2", "3"}));
    qdrm::query::FetchHubInformation hub;
    ASSERT_TRUE(Db().FetchHubDetails(hub, "HUB1"));
    EXPECT_EQ(hub.m_firmwareRevision, "2.2.0");
    EXPECT_TRUE(log.Matching("RecorderDB: writing failed").empty());
    EXPECT_EQ(log.Matching("RecorderDB: rows of a sample left out, the hub's sample of that second holds them "
                           "already: hub HUB1 at 1000: the health row")
                  .size(),
              1u);
    EXPECT_EQ(log.Matching("RecorderDB: rows of a sample left out").size(), 1u);

    // DEV1 on another hub within the same second.
    SnapshotBuilder other("HUB2");
    other.Device(4, "DEV1");
    Db().StoreState(other.Get());
    EXPECT_FALSE(Db().CanRecord(reason));
    EXPECT_EQ(reason.rfind("Writing to the database fails: Could not insert into portstate (19) : UNIQUE constraint "
                           "failed: portstate.",
                           0),
              0u)
        << reason;
    m_db.reset();
    EXPECT_EQ(log.Matching("RecorderDB: 8 rows of samples left out since the start, the hub's sample of that second "
                           "held them already (2 health, 6 port)")
                  .size(),
              1u);
}

TEST_F(RecorderStore, ACommitThatFailsIsRolledBackSoThatLaterSnapshotsAreStored) {
    // A file in the classic journal mode that another program reads: it cannot turn the
    // file to write-ahead mode, and its commits wait for the reader's lock.
    Db();
    m_db.reset();
    {
        Reader reader(File());
        ASSERT_EQ(reader.Column("PRAGMA journal_mode=DELETE"), std::vector<std::string>{"delete"});
    }
    auto reader = std::make_unique<Reader>(File());
    ASSERT_EQ(reader->Database().Execute("BEGIN; SELECT count(*) FROM hub;"), 0);
    // The reader holds its lock past the time-out.
    m_db = std::make_unique<RecorderDB>(File(), m_clock.Function(), std::chrono::milliseconds(20));

    SnapshotBuilder snapshot("HUB1");
    snapshot.Rails(5.0f, 0);
    EXPECT_FALSE(Db().StoreState(snapshot.Get()));
    reader.reset();
    m_clock.Set(2000);
    EXPECT_TRUE(Db().StoreState(snapshot.Get()));
    EXPECT_TRUE(Db().OnRfidReceived("CARD", nullptr));
    Reader after(File());
    EXPECT_EQ(after.Column("SELECT TimeStamp FROM health"), std::vector<std::string>{"2000"});
}

TEST_F(RecorderStore, ACollectionKeepsEveryWholeSnapshotAndDropsAFailingOneWhole) {
    Db();
    {
        // The hub "BAD" cannot be marked seen: its snapshot fails after its hub row is written.
        Reader reader(File());
        ASSERT_EQ(reader.Database().Execute("CREATE TRIGGER refuse BEFORE UPDATE OF LastSeen ON hub "
                                            "WHEN NEW.SerialNumber = 'BAD' BEGIN SELECT RAISE(ABORT, 'refused'); END;"),
                  0);
    }
    std::vector<pbs::Device> collection;
    for (const char* serial : {"HUB1", "BAD", "HUB2"}) {
        SnapshotBuilder snapshot(serial);
        snapshot.Rails(5.0f, 0).Device(1, std::string("DEV-") + serial);
        collection.push_back(snapshot.Get());
    }
    m_clock.Set(500);
    EXPECT_EQ(Db().StoreStates(collection), 2u);

    Reader reader(File());
    EXPECT_EQ(reader.Column("SELECT SerialNumber || ':' || LastSeen FROM hub ORDER BY ID"),
              (std::vector<std::string>{"HUB1:500", "HUB2:500"}));
    EXPECT_EQ(reader.Column("SELECT SerialNumber FROM device ORDER BY ID"),
              (std::vector<std::string>{"DEV-HUB1", "DEV-HUB2"}));
    EXPECT_EQ(reader.Number("SELECT count(*) FROM health"), 2);
    EXPECT_EQ(reader.Number("SELECT count(*) FROM portstate"), 2);
    // The next collection is stored as usual.
    m_clock.Set(530);
    EXPECT_EQ(Db().StoreStates(std::span(collection).first(1)), 1u);
    EXPECT_EQ(reader.Number("SELECT count(*) FROM health"), 3);
}

TEST_F(RecorderStore, CollectionsStoredBeforeTheProgramDiesAreThereAtTheNextStart) {
    std::vector<pbs::Device> collection;
    for (const char* serial : {"HUB1", "HUB2"}) {
        SnapshotBuilder snapshot(serial);
        snapshot.Rails(5.0f, 0).Device(1, std::string("DEV-") + serial);
        collection.push_back(snapshot.Get());
    }
    for (std::int64_t time = 100; time <= 400; time += 30) {
        m_clock.Set(time);
        ASSERT_EQ(Db().StoreStates(collection), 2u);
    }
    // The files as a program that dies now leaves them: the log not yet written back,
    // its index in shared memory lost.
    const std::filesystem::path crashed = m_folder / "crashed";
    std::filesystem::create_directories(crashed);
    for (const char* suffix : {"", "-wal"})
        std::filesystem::copy_file(File().string() + suffix, (crashed / RecorderDB::kFileName).string() + suffix);
    ASSERT_GT(std::filesystem::file_size((crashed / RecorderDB::kFileName).string() + "-wal"), 0u);

    RecorderDB restarted(crashed / RecorderDB::kFileName, m_clock.Function());
    std::int64_t firstSeen = 0, lastSeen = 0;
    ASSERT_TRUE(restarted.FetchHubLastSeen(firstSeen, lastSeen, "HUB2"));
    EXPECT_EQ(firstSeen, 100);
    EXPECT_EQ(lastSeen, 400);
    const auto states = qdrm::test::ReadHistory<qdrm::query::CollectDeviceInfoData>(
        qdrm::history::OpenDeviceStateHistory, restarted, "DEV-HUB1", 0, 0);
    ASSERT_TRUE(states);
    EXPECT_EQ(states->size(), 11u);
    const auto samples = qdrm::test::ReadHistory<qdrm::query::CollectHealthHistoryData>(
        qdrm::history::OpenHealthHistory, restarted, "HUB2", 100, 401);
    ASSERT_TRUE(samples);
    EXPECT_EQ(samples->size(), 11u);
}

// A write that fails at every collection is logged when it starts failing and when it
// works again, not three times a hub every 30 s.
TEST_F(RecorderStore, AWriteThatFailsAtEveryCollectionIsLoggedOnceUntilItWorksAgain) {
    auto& log = qdrm::test::CapturingAppender::Instance();
    Db();
    Reader(File()).Database().Execute(
        "CREATE TRIGGER refuse BEFORE INSERT ON health BEGIN SELECT RAISE(ABORT, 'no room for health'); END;");
    log.Clear();
    std::vector<pbs::Device> collection;
    for (const char* serial : {"HUB1", "HUB2", "HUB3"}) collection.push_back(SnapshotBuilder(serial).Rails(5.0f, 0).Get());
    for (std::int64_t time = 100; time <= 400; time += 30) {
        m_clock.Set(time);
        Db().StoreStates(collection);
    }
    Reader(File()).Database().Execute("DROP TRIGGER refuse;");
    m_clock.Set(430);
    Db().StoreStates(collection);
    std::vector<std::string> lines;
    for (const auto& entry : log.Matching("RecorderDB: writing failed"))
        lines.push_back(entry.message.substr(0, entry.message.find('\n')));
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "RecorderDB: writing failed: Could not insert into health (19) : no room for health",
                         "RecorderDB: writing failed: over, after 33 times"}));
}

// A file that is not the recorder's database stops the open, with why, and is left
// exactly as it was: no table added, no log file beside it.
TEST_F(RecorderStore, FilesThatAreNotTheRecordersAreRefusedAndLeftAsTheyWere) {
    {
        RecorderDB made(m_folder / "made.db", m_clock.Function());
        ASSERT_TRUE(made.StoreState(SnapshotBuilder("HUB1").Get()));
    }
    const std::string recorderFile = qdrm::test::TempFolder::Read(m_folder / "made.db");
    const auto sqlite = [this](const char* name, qdrm::sqlite3pp::SqlText script) {
        qdrm::sqlite3pp::database db(m_folder / name, 0x00000006 /* SQLITE_OPEN_READWRITE | CREATE */);
        EXPECT_EQ(db.Execute(script), 0);
    };
    sqlite("marked.db", "PRAGMA application_id=42; CREATE TABLE hub (ID INTEGER PRIMARY KEY);");
    sqlite("foreign.db", "CREATE TABLE hub (ID INTEGER PRIMARY KEY, SerialNumber TEXT, Data BLOB, FirstSeen INTEGER, "
                         "LastSeen INTEGER); CREATE TABLE orders (ID INTEGER PRIMARY KEY);");
    sqlite("columns.db", "CREATE TABLE device (ID INTEGER PRIMARY KEY, Name TEXT);");
    m_folder.Write("text.db", "This is no database, but it is somebody's file.\n");
    m_folder.Write("cut.db", recorderFile.substr(0, 100));

    const std::vector<std::pair<std::string, std::string>> cases = {
        {"text.db", "file is not a database"},
        {"cut.db", "not the recorder's database: "},
        {"marked.db", "it is marked as another program's (application id 0x0000002a)"},
        {"foreign.db", "it holds tables of another program (orders)"},
        {"columns.db", "it holds tables of another program (device)"},
    };
    for (const auto& [name, why] : cases) {
        SCOPED_TRACE(name);
        const std::filesystem::path file = m_folder / name;
        const std::string before = qdrm::test::TempFolder::Read(file);
        try {
            RecorderDB db(file, m_clock.Function());
            ADD_FAILURE() << "opened";
        } catch (const qdrm::sqlite3pp::database_error& e) {
            EXPECT_NE(std::string(e.what()).find(file.string() + " is not the recorder's database: "), std::string::npos)
                << e.what();
            EXPECT_NE(std::string(e.what()).find(why), std::string::npos) << e.what();
        }
        EXPECT_EQ(qdrm::test::TempFolder::Read(file), before);
        EXPECT_FALSE(std::filesystem::exists(file.string() + "-wal"));
    }
}

// A folder in the database's place cannot be opened: the refusal names it and says why.
TEST_F(RecorderStore, AFolderInTheDatabasesPlaceIsRefusedByName) {
    const std::filesystem::path folder = m_folder / "folder.db";
    std::filesystem::create_directory(folder);
    try {
        RecorderDB db(folder, m_clock.Function());
        ADD_FAILURE() << "opened";
    } catch (const qdrm::sqlite3pp::database_error& e) {
        EXPECT_EQ(std::string(e.what()).rfind("can't connect database " + folder.string() + ": ", 0), 0u) << e.what();
    }
}

// Every file older builds wrote is unmarked: it is adopted, marked and kept; so is an
// empty one.
TEST_F(RecorderStore, UnmarkedFilesOfTheRecordersTablesAreAdoptedAndMarked) {
    ASSERT_TRUE(Db().StoreState(SnapshotBuilder("HUB1").Get()));
    m_db.reset();
    Reader(File()).Database().Execute("PRAGMA application_id=0; PRAGMA user_version=0;");
    m_folder.Write("empty.db", "");
    for (const std::filesystem::path& file : {File(), m_folder / "empty.db"}) {
        SCOPED_TRACE(file);
        RecorderDB db(file, m_clock.Function());
        Reader reader(file);
        EXPECT_EQ(reader.Number("PRAGMA application_id"), 0x51524543);
        EXPECT_EQ(reader.Number("PRAGMA user_version"), 1);
    }
    EXPECT_EQ(Reader(File()).Column("SELECT SerialNumber FROM hub"), std::vector<std::string>{"HUB1"});
}

// A schema that could not be made (here the file was locked past the time-out) is made
// before the next write; meanwhile the database says why nothing can be recorded.
TEST_F(RecorderStore, ASchemaThatCouldNotBeMadeIsMadeBeforeTheNextWrite) {
    m_folder.Write(RecorderDB::kFileName, "");
    qdrm::test::LockHolder holder(File());
    ASSERT_TRUE(holder.Held());
    RecorderDB db(File(), m_clock.Function(), std::chrono::milliseconds(20));
    std::string reason;
    EXPECT_FALSE(db.CanRecord(reason));
    EXPECT_EQ(reason, "The database could not be set up: database is locked");
    EXPECT_FALSE(db.StoreState(SnapshotBuilder("HUB1").Get()));

    ASSERT_TRUE(holder.Release());
    m_clock.Set(130);
    EXPECT_TRUE(db.StoreState(SnapshotBuilder("HUB1").Get()));
    EXPECT_TRUE(db.CanRecord(reason)) << reason;
    EXPECT_EQ(Reader(File()).Column("SELECT SerialNumber || ' ' || LastSeen FROM hub"),
              std::vector<std::string>{"HUB1 130"});
    // The lock kept the settings back too: the file has its write-ahead log now.
    EXPECT_EQ(Reader(File()).Column("PRAGMA journal_mode"), std::vector<std::string>{"wal"});
}

// Another program holds the lock of a new file at the start and lets it go while the
// schema waits for it: the settings it kept back (SQLite fails them at once, without a
// wait) are taken before anything is written, and the file has its write-ahead log.
TEST_F(RecorderStore, SettingsALockKeptBackAtTheStartAreTakenBeforeTheFirstWrite) {
    auto& log = qdrm::test::CapturingAppender::Instance();
    log.Clear();
    m_folder.Write(RecorderDB::kFileName, "");
    qdrm::test::LockingProcess holder(File());
    ASSERT_TRUE(holder.Held()) << holder.Output();
    std::unique_ptr<RecorderDB> db;
    std::thread start([&] { db = std::make_unique<RecorderDB>(File(), m_clock.Function(), std::chrono::seconds(60)); });
    const bool keptBack = qdrm::test::Eventually(
        [&] { return !log.Matching("RecorderDB: the settings of " + File().string() + " are not all taken").empty(); },
        std::chrono::seconds(60));
    holder.Release();
    start.join();
    ASSERT_TRUE(keptBack);
    ASSERT_TRUE(db);
    EXPECT_EQ(Reader(File()).Column("PRAGMA journal_mode"), std::vector<std::string>{"wal"});
    std::string reason;
    EXPECT_TRUE(db->CanRecord(reason)) << reason;
    m_clock.Set(130);
    EXPECT_TRUE(db->StoreState(SnapshotBuilder("HUB1").Get()));
    EXPECT_TRUE(std::filesystem::exists(File().string() + "-wal"));
}

TEST_F(RecorderStore, AFileThatCannotBeOpenedThrows) {
    m_folder.Write("file", "x");
    EXPECT_THROW(RecorderDB(m_folder / "file" / "below.db", m_clock.Function()), qdrm::sqlite3pp::database_error);
}

}  // namespace
