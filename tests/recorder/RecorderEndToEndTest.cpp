// The real recorder against the real API service on a simulated rack: the hubs, the
// devices the rack attaches and detaches, the cards held to its reader and the hubs it
// unplugs all reach the recorder's history, also across a restart of the service, and
// hubs busy with long scripts hold up no other hub's collection.
#include <signal.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <memory>
#include <thread>

#include "BusyHubRequests.h"
#include "DeviceControlBytes.h"
#include "HttpTestClient.h"
#include "PortRelay.h"
#include "RackService.h"
#include "RecorderTestSupport.h"

namespace qdrm::test {
namespace {

class RecorderEndToEnd : public RackService {
protected:
    RecorderEndToEnd() {
        m_hubs = 2;
        m_portsPerHub = 8;
        // The raw JSON requests the service receives: the recorder's subscription.
        m_logSections = "api.core.discovery\nlib.socket\n";
    }
    void SetUp() override {
        RackService::SetUp();
        if (HasFatalFailure()) return;
        std::filesystem::create_directories(RecorderBin());
        std::filesystem::copy_file(QDRM_RECORDER_SERVICE_PATH, RecorderBin() / "QuendariumRecorderService");
        m_folder.Write(RecorderBin() / "quendarium.log.cfg", m_recorderLogSections);
        if (m_throughRelay) {
            m_relay = std::make_unique<PortRelay>(m_port);
            ASSERT_NE(m_relay->Port(), 0);
        }
        StartRecorder();
    }
    // The recorder, started on a port of its own, until it says it runs; a collection
    // every 1.1 s instead of every 30 (times are whole seconds), unless the test sets
    // another pause.
    void StartRecorder(const std::string& period = "1100") {
        std::vector<std::string> environment;
        for (char** entry = environ; *entry; ++entry) environment.emplace_back(*entry);
        environment.push_back("QUENDARIUM_RECORDER_PERIOD=" + period);
        m_recorderPort = Hold();
        m_recorder = std::make_unique<ChildProcess>(
            std::vector<std::string>{(RecorderBin() / "QuendariumRecorderService").string(),
                                     "--port=" + std::to_string(m_recorderPort),
                                     "--api-port=" + std::to_string(m_relay ? m_relay->Port() : m_port)},
            &environment);
        // This process's line, whether the log went on or began anew.
        const std::string running = std::to_string(m_recorder->Pid()) + ":Main] QuendariumRecorderService running";
        ASSERT_TRUE(Eventually([&] { return RecorderLog().find(running) != std::string::npos; }, std::chrono::seconds(30)))
            << m_recorder->Output() << RecorderLog();
    }
    void TearDown() override {
        if (m_recorder) {
            m_recorder->Signal(SIGTERM);
            EXPECT_EQ(ExitStatus(*m_recorder), 0) << m_recorder->Output();
        }
        RackService::TearDown();
    }

    // Ends the recorder with SIGTERM, as a service manager does.
    void StopRecorder() {
        m_recorder->Signal(SIGTERM);
        const ProgramEnd end = ExitStatus(*m_recorder);
        m_recorder.reset();
        ASSERT_EQ(end, 0) << RecorderLog();
    }
    // A recorder that collects once, as it starts, with the hubs stored.
    void StartRecorderCollectingOnce() {
        StartRecorder("3600000");
        if (HasFatalFailure()) return;
        ASSERT_TRUE(Eventually([&] { return Rows("SELECT SerialNumber FROM hub").size() == 2; }));
    }
    // Ends the recorder as a crash does.
    void KillRecorder() {
        m_recorder->Signal(SIGKILL);
        m_recorder->Wait(20s);
        m_recorder.reset();
    }
    // The recorder's whole answer to a GET, head and body.
    std::string AskRecorder(const std::string& target) {
        return ChildProcess::OutputOf({"/usr/bin/curl", "-s", "-i", "--max-time", "20",
                                       "http://127.0.0.1:" + std::to_string(m_recorderPort) + target},
                                      std::chrono::seconds(30));
    }

    std::filesystem::path RecorderBin() const { return m_folder.Path() / "recorder"; }
    std::filesystem::path Database() const { return RecorderBin() / RecorderDB::kFileName; }
    std::vector<std::string> Rows(sqlite3pp::SqlText sql) {
        Reader reader(RecorderBin() / RecorderDB::kFileName);
        return reader.Column(sql);
    }
    // Device and card events in order: name, device or card, hub, port.
    std::vector<std::string> Events() {
        return Rows(
            "SELECT * FROM (SELECT n.Name || ' ' || d.SerialNumber || ' ' || ifnull(h.SerialNumber, 'NULL') || ' ' || "
            "e.HubPortID FROM events e JOIN event_id n ON n.ID = e.EventID JOIN device d ON d.ID = e.DeviceID "
            "LEFT JOIN hub h ON h.ID = e.HubID ORDER BY e.ID) UNION ALL SELECT * FROM (SELECT n.Name || ' ' || "
            "r.RFID FROM rfid_events r JOIN event_id n ON n.ID = r.EventID ORDER BY r.ID)");
    }
    bool EventsEnd(const std::vector<std::string>& last) {
        return Eventually([&] {
            const std::vector<std::string> events = Events();
            return events.size() >= last.size() && std::equal(last.begin(), last.end(), events.end() - last.size());
        });
    }
    std::string RecorderLog() const { return TempFolder::Read(RecorderBin() / "QuendariumRecorderService.log"); }
    // The notifications the recorder has read that hold `text` (and `alsoHolding`).
    std::size_t RecorderRead(const std::string& text, const std::string& alsoHolding = {}) const {
        const std::string log = RecorderLog();
        std::size_t count = 0;
        for (std::size_t at = log.find("] Received: "); at != std::string::npos; at = log.find("] Received: ", at + 1)) {
            const std::string line = log.substr(at, log.find('\n', at) - at);
            if (line.find(text) != std::string::npos && line.find(alsoHolding) != std::string::npos) ++count;
        }
        return count;
    }
    // A phone plugged into the first hub's port 3 and out again, each read by the recorder
    // before the next: the service sees nothing of a change undone before it looks.
    void PlugInAndOut(const std::string& serial) {
        const std::size_t read = RecorderRead(serial);
        ASSERT_EQ(Tell("attach 1 3 android 18d1 4ee7 " + serial + " Pixel"), "ok");
        ASSERT_TRUE(Eventually([&] { return RecorderRead(serial) == read + 1; })) << RecorderLog();
        ASSERT_EQ(Tell("detach 1 3"), "ok");
        ASSERT_TRUE(Eventually([&] { return RecorderRead(serial) == read + 2; })) << RecorderLog();
    }
    // As PlugInAndOut, made again until the service named the phone's hub port in its
    // attach: one that came while the service could not yet tell the port (its hub being
    // read again) is placed only by a collection, which a recorder collecting once does
    // not make before the test ends.
    void PlacedPlugInAndOut(const std::string& serial) {
        const auto placed = [&] { return RecorderRead(serial, R"("HostSerial":"SIM00001","HostPort":3)"); };
        for (int tries = 1; tries <= 5; ++tries) {
            const std::size_t before = placed();
            PlugInAndOut(serial);
            if (::testing::Test::HasFatalFailure() || placed() >= before + 2) return;
        }
        FAIL() << "the service never named the phone's hub port\n" << RecorderLog();
    }
    // The card reader on the second hub's port 4, opened by the service.
    void OpenCardReader() {
        ASSERT_TRUE(Eventually([&] { return Rows("SELECT SerialNumber FROM hub").size() == 2; }));
        ASSERT_EQ(Tell("attach 2 4 rfid"), "ok");
        ASSERT_TRUE(Eventually([&] { return Tell("reader 2 4") == "open"; }));
    }
    static std::int64_t Now() {
        return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    }

    // The seconds of a hub's health rows, in order: one a collection.
    std::vector<std::int64_t> HealthSeconds(const std::string& serial) {
        std::vector<std::int64_t> seconds;
        for (const std::string& row : Rows("SELECT hub.SerialNumber || ' ' || health.TimeStamp FROM health JOIN hub "
                                           "ON hub.ID = health.HubID ORDER BY health.TimeStamp"))
            if (row.starts_with(serial + " ")) seconds.push_back(std::stoll(row.substr(serial.size() + 1)));
        return seconds;
    }
    std::int64_t HealthRows(const std::string& serial) {
        return static_cast<std::int64_t>(HealthSeconds(serial).size());
    }
    std::int64_t SecondHubHealthRows() { return HealthRows("SIM00002"); }

    std::uint16_t m_recorderPort = 0;
    std::unique_ptr<ChildProcess> m_recorder;
    // With `m_throughRelay`, the recorder reaches the service through a port of the test's
    // own, which follows the service wherever it is started again.
    bool m_throughRelay = false;
    std::unique_ptr<PortRelay> m_relay;
    // The notifications as the recorder reads them.
    std::string m_recorderLogSections = "recorder.notifications\n";
};

TEST_F(RecorderEndToEnd, HubsDevicesCardsAndUnpluggedHubsReachTheHistory) {
    ASSERT_TRUE(Eventually([&] {
        return Rows("SELECT SerialNumber FROM hub ORDER BY SerialNumber") ==
               std::vector<std::string>{"SIM00001", "SIM00002"};
    })) << TempFolder::Read(RecorderBin() / "QuendariumRecorderService.log");

    ASSERT_EQ(Tell("attach 1 3 android 18d1 4ee7 PHONE1 Pixel"), "ok");
    ASSERT_TRUE(EventsEnd({"usb-device-attached PHONE1 SIM00001 3"}))
        << TempFolder::Read(RecorderBin() / "QuendariumRecorderService.log") << Log();
    ASSERT_EQ(Tell("detach 1 3"), "ok");
    ASSERT_TRUE(EventsEnd({"usb-device-detached PHONE1 SIM00001 3"}));

    // The recorder listens for cards, so the service opens the reader.
    ASSERT_EQ(Tell("attach 2 4 rfid"), "ok");
    ASSERT_TRUE(Eventually([&] { return Tell("reader 2 4") == "open"; }));
    ASSERT_EQ(Tell("card 2 4 12345"), "ok");
    ASSERT_TRUE(EventsEnd({"rfid-received 12345"}));
    ASSERT_EQ(Tell("card 2 4 off"), "ok");
    ASSERT_TRUE(EventsEnd({"rfid-received 12345", "rfid-removed 12345"}));

    // A hub back after it was unplugged has its state collected again.
    std::size_t from = Log().size();
    ASSERT_EQ(Tell("unplug 2").rfind("ok", 0), 0u);
    ASSERT_TRUE(LogShows(Listed("SIM00002", m_ports[1], " (MISSING)"), from)) << Log().substr(from);
    from = Log().size();
    ASSERT_EQ(Tell("plug 2").rfind("ok", 0), 0u);
    ASSERT_TRUE(LogShows("Marked hub SIM00002 as reconnected", from)) << Log().substr(from);
    const std::int64_t before = SecondHubHealthRows();
    EXPECT_TRUE(Eventually([&] { return SecondHubHealthRows() > before + 1; }));

    // The history over the recorder's own HTTP API.
    const std::string answer = AskRecorder("/api/v1/devices/PHONE1/events");
    EXPECT_NE(answer.find("usb-device-detached"), std::string::npos) << answer;
}

// With what the recorder stores and what clients ask it for in its log.
class RecorderLogsItsDatabase : public RecorderEndToEnd {
protected:
    RecorderLogsItsDatabase() { m_recorderLogSections += "recorder.db\n"; }
};

// A device whose serial number carries line breaks and a C1 control, and a client that
// asks for its history by that serial number: the recorder's log, which an operator
// reads on a terminal, writes them escaped.
TEST_F(RecorderLogsItsDatabase, ADevicesSerialNumberReachesTheLogEscaped) {
    const auto logs = [&](const std::string& text) {
        return Eventually([&] { return RecorderLog().find(text) != std::string::npos; });
    };
    ASSERT_TRUE(Eventually([&] { return Rows("SELECT SerialNumber FROM hub").size() == 2; })) << RecorderLog();
    ASSERT_EQ(Tell(std::string("attach 1 3 1234 5678 ") + kEvilSerial + " " + kEvilProduct), "ok");
    ASSERT_TRUE(EventsEnd({std::string("usb-device-attached ") + kEvilSerialBytes + " SIM00001 3"})) << RecorderLog();
    EXPECT_TRUE(logs(std::string("RecorderDB: usb-device-attached ") + kShownSerial + " on SIM00001(3)")) << RecorderLog();

    const std::string answer = AskRecorder("/api/v1/devices/EVIL%0D%0A%C2%9B1/events");
    EXPECT_NE(answer.find("usb-device-attached"), std::string::npos) << answer;
    EXPECT_TRUE(logs(std::string("RecorderDB: Query Device ") + kShownSerial + "\n")) << RecorderLog();
    ExpectNoDeviceBytes(RecorderLog());
}

// A hub unplugged with a drive on it ends the drive's history with a detach on the hub's
// port; plugged in again, the drive is attached there again.
TEST_F(RecorderEndToEnd, ADriveUnpluggedWithItsHubIsDetachedFromItsPortAndAttachedOnItsReturn) {
    ASSERT_TRUE(Eventually([&] { return Rows("SELECT SerialNumber FROM hub").size() == 2; }));
    ASSERT_EQ(Tell("attach 2 5 drive 0781 5581 DRIVE1 Ultra"), "ok");
    ASSERT_TRUE(EventsEnd({"usb-device-attached DRIVE1 SIM00002 5"}))
        << TempFolder::Read(RecorderBin() / "QuendariumRecorderService.log") << Log();
    ASSERT_EQ(Tell("unplug 2").rfind("ok", 0), 0u);
    ASSERT_TRUE(EventsEnd({"usb-device-detached DRIVE1 SIM00002 5"}))
        << TempFolder::Read(RecorderBin() / "QuendariumRecorderService.log") << Log();
    ASSERT_EQ(Tell("plug 2").rfind("ok", 0), 0u);
    EXPECT_TRUE(EventsEnd({"usb-device-detached DRIVE1 SIM00002 5", "usb-device-attached DRIVE1 SIM00002 5"}))
        << TempFolder::Read(RecorderBin() / "QuendariumRecorderService.log") << Log();
    // The hub's own serial chip left and came back named on no hub, before the drive's
    // return: it is no device of the history.
    EXPECT_EQ(Rows("SELECT SerialNumber FROM device ORDER BY ID"), std::vector<std::string>{"DRIVE1"});
}

// Another process holding the database's write lock holds up the collections, which wait
// for it: the health route says so while it lasts, and is healthy again after it.
TEST_F(RecorderEndToEnd, WhileAnotherProcessHoldsTheDatabaseTheHealthRouteSaysSo) {
    ASSERT_TRUE(Eventually([&] { return Rows("SELECT SerialNumber FROM hub").size() == 2; }));
    const auto validate = [&] { return AskRecorder("/validate"); };
    {
        LockingProcess holder(RecorderBin() / RecorderDB::kFileName);
        ASSERT_TRUE(holder.Held()) << holder.Output();
        std::string answer;
        EXPECT_TRUE(Eventually([&] {
            answer = validate();
            return answer.rfind("HTTP/1.1 503", 0) == 0 && answer.find("write lock") != std::string::npos;
        })) << answer;
    }
    std::string answer;
    EXPECT_TRUE(Eventually([&] {
        answer = validate();
        return answer.rfind("HTTP/1.1 200", 0) == 0;
    })) << answer;
}

// Another process holds the database's write lock for 20 s while twelve card events come
// a second and a half apart: each is stored with the second it came at, before the lock
// ended, not with the second the lock let it be written.
TEST_F(RecorderEndToEnd, EventsBehindAnotherProcesssLockKeepTheSecondTheyCameAt) {
    OpenCardReader();
    if (HasFatalFailure()) return;
    std::vector<std::int64_t> sent;
    std::int64_t released = 0;
    {
        LockingProcess holder(RecorderBin() / RecorderDB::kFileName);
        ASSERT_TRUE(holder.Held()) << holder.Output();
        const auto lockEnds = std::chrono::steady_clock::now() + 20s;
        for (int i = 0; i < 12; ++i) {
            sent.push_back(Now());
            ASSERT_EQ(Tell(i % 2 == 0 ? "card 2 4 " + std::to_string(7000 + i) : "card 2 4 off"), "ok");
            // The events' pace, part of what is tested.
            std::this_thread::sleep_for(1500ms);
        }
        // The lock's length, likewise.
        std::this_thread::sleep_until(lockEnds);
        released = Now();
    }
    ASSERT_TRUE(Eventually([&] { return Rows("SELECT count(*) FROM rfid_events") == std::vector<std::string>{"12"}; }))
        << RecorderLog();
    const std::vector<std::string> times = Rows("SELECT TimeStamp FROM rfid_events ORDER BY ID");
    const std::vector<std::string> kinds =
        Rows("SELECT n.Name FROM rfid_events r JOIN event_id n ON n.ID = r.EventID ORDER BY r.ID");
    for (std::size_t i = 0; i < times.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(kinds[i], i % 2 == 0 ? "rfid-received" : "rfid-removed");
        // The second it came at: within a second or two of its sending, whenever the lock
        // let it be written.
        EXPECT_GE(std::stoll(times[i]), sent[i]);
        EXPECT_LE(std::stoll(times[i]), sent[i] + 2);
        EXPECT_LT(std::stoll(times[i]), released);
        if (i > 0) {
            EXPECT_GE(std::stoll(times[i]), std::stoll(times[i - 1]));
        }
    }
}

// A stop while another process holds the lock and twenty events wait for it ends within
// the one wait the README gives it (5 s), and the log counts the events it could not
// write, by kind.
TEST_F(RecorderEndToEnd, AStopBehindAnotherProcesssLockEndsAfterOneWaitAndCountsWhatItLost) {
    OpenCardReader();
    if (HasFatalFailure()) return;
    LockingProcess holder(RecorderBin() / RecorderDB::kFileName);
    ASSERT_TRUE(holder.Held()) << holder.Output();
    for (std::size_t i = 0; i < 20; ++i) {
        ASSERT_EQ(Tell(i % 2 == 0 ? "card 2 4 " + std::to_string(8000 + i) : "card 2 4 off"), "ok");
        // Each read before the next, so that the reader sees every one.
        ASSERT_TRUE(Eventually([&] { return RecorderRead("\"method\":\"rfid-") == i + 1; })) << RecorderLog();
    }
    m_recorder->Signal(SIGTERM);
    // Twenty waits of 5 s each would be 100 s.
    EXPECT_EQ(ExitStatus(*m_recorder, 20s), 0) << RecorderLog();
    m_recorder.reset();
    const std::string log = RecorderLog();
    EXPECT_NE(log.find("20 events lost since the start: 20 left at the stop, the database could not be written "
                       "(10 rfid-received, 10 rfid-removed)"),
              std::string::npos)
        << log;
    EXPECT_TRUE(Rows("SELECT count(*) FROM rfid_events") == std::vector<std::string>{"0"});
}

// A drive attached while the recorder was stopped, and another process holding the database
// when it starts again: the start-up reconciliation waits for the lock's end and then
// records the drive, with the second the recorder saw it.
TEST_F(RecorderEndToEnd, ADriveAttachedWhileTheRecorderWasStoppedIsRecordedOnceALockHeldAtItsStartEnds) {
    ASSERT_TRUE(Eventually([&] { return Rows("SELECT SerialNumber FROM hub").size() == 2; }));
    StopRecorder();
    if (HasFatalFailure()) return;
    ASSERT_EQ(Tell("attach 1 6 drive 0781 5581 DRIVE7 Ultra"), "ok");
    std::int64_t started = 0;
    std::int64_t released = 0;
    {
        LockingProcess holder(RecorderBin() / RecorderDB::kFileName);
        ASSERT_TRUE(holder.Held()) << holder.Output();
        started = Now();
        StartRecorder();
        if (HasFatalFailure()) return;
        // The first discover reply and the event writer's tries meet the lock, each after
        // the busy time-out (5 s), and again.
        std::this_thread::sleep_for(12s);
        EXPECT_TRUE(Rows("SELECT count(*) FROM events JOIN device ON device.ID = events.DeviceID "
                         "WHERE device.SerialNumber = 'DRIVE7'") == std::vector<std::string>{"0"});
        released = Now();
    }
    ASSERT_TRUE(Eventually([&] {
        const std::vector<std::string> events = Events();
        return std::count(events.begin(), events.end(), "usb-device-attached DRIVE7 SIM00001 6") == 1;
    }, std::chrono::seconds(30))) << RecorderLog();
    const std::int64_t stamped = std::stoll(Rows("SELECT TimeStamp FROM events JOIN device ON device.ID = "
                                                 "events.DeviceID WHERE device.SerialNumber = 'DRIVE7'")[0]);
    EXPECT_GE(stamped, started);
    EXPECT_LT(stamped, released);
}

// The recorder reaches the service through a port of the test's own: the service is
// started again on a port the system picks, since the port it had may be another
// program's by then on a busy machine.
class RecorderOfARestartedService : public RecorderEndToEnd {
protected:
    RecorderOfARestartedService() { m_throughRelay = true; }
};

// The service stopped and started again: the recorder subscribes again by itself, and the
// next events reach its history.
TEST_F(RecorderOfARestartedService, AServiceRestartedIsFollowedAgainWithoutLosingTheNextEvents) {
    ASSERT_TRUE(Eventually([&] { return !Rows("SELECT SerialNumber FROM hub").empty(); }));
    // Until the new service says where it listens, the recorder reaches nobody: whatever
    // holds the old port by then is not asked.
    m_relay->Retarget(0);
    m_service->Signal(SIGTERM);
    ASSERT_EQ(ExitStatus(*m_service), 0) << m_service->Output();

    std::vector<std::string> environment;
    for (char** entry = environ; *entry; ++entry) environment.emplace_back(*entry);
    environment.push_back("QUENDARIUM_USB_FIXTURE=" + Fixture().string());
    // The last run's log goes, so that its port is not taken for this one's.
    std::filesystem::remove(LogFile());
    m_service = std::make_unique<ChildProcess>(Command({"--port=0", "--telnet-port=off"}), &environment);
    const std::string running = std::to_string(m_service->Pid()) + ":Main] QuendariumApiService running";
    ASSERT_TRUE(LogShows(running)) << m_service->Output();
    m_port = LoggedPort();
    ASSERT_NE(m_port, 0) << Log();
    m_relay->Retarget(m_port);
    // The recorder subscribes again by itself.
    ASSERT_TRUE(Eventually([&] {
        const std::string log = Log();
        const std::size_t at = log.find("][" + std::to_string(m_service->Pid()) + ":");
        return at != std::string::npos && log.find("\"qdrm_notifications\"", at) != std::string::npos &&
               log.find("Auto discovered devices:", at) != std::string::npos;
    })) << Log();

    ASSERT_EQ(Tell("attach 2 5 android 18d1 4ee7 PHONE2 Pixel"), "ok");
    EXPECT_TRUE(EventsEnd({"usb-device-attached PHONE2 SIM00002 5"}))
        << TempFolder::Read(RecorderBin() / "QuendariumRecorderService.log") << Log();
}

// Files moved onto the database's path while the recorder runs, its write-ahead log and
// the log's index left beside it: an operator's text file and another program's database
// are left byte for byte as they are, also through a stop, and named by the health route
// while the events that come wait; once one goes, the file is made again with the history
// the recorder held and those events. Another recorder's database is taken, whole and with
// its history.
TEST_F(RecorderEndToEnd, FilesMovedOntoItsDatabaseAreLeftAsTheyAreUnlessTheyAreRecorderDatabases) {
    ASSERT_TRUE(Eventually([&] { return Rows("SELECT SerialNumber FROM hub").size() == 2; }));
    const std::filesystem::path notes = m_folder.Path() / "notes.txt";
    std::string text;
    for (int line = 0; text.size() < 112000; ++line)
        text += "Line " + std::to_string(line) + " of an operator's notes.\n";
    m_folder.Write(notes, text);
    const std::filesystem::path orders = m_folder.Path() / "orders.db";
    {
        sqlite3pp::database other(orders, 0x00000006 /* SQLITE_OPEN_READWRITE | CREATE */);
        ASSERT_EQ(other.Execute("CREATE TABLE orders (ID INTEGER PRIMARY KEY, Item TEXT NOT NULL);"
                                "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000) "
                                "INSERT INTO orders (Item) SELECT 'item ' || i FROM n;"),
                  0);
    }
    const std::string replaced =
        "The database file " + Database().string() + " was replaced while the recorder had it open";
    struct Foreign {
        std::filesystem::path file;
        std::string said;
        // The recorder stops while the file stands at its path.
        bool stop;
    };
    const std::vector<Foreign> foreign = {
        {notes, "is not the recorder's database: file is not a database", false},
        {orders, "is not the recorder's database: it holds tables of another program (orders)", true},
    };
    int phones = 0;
    for (const auto& [file, said, stop] : foreign) {
        SCOPED_TRACE(file);
        const std::string before = TempFolder::Read(file);
        ASSERT_TRUE(std::filesystem::exists(Database().string() + "-wal"));
        std::filesystem::rename(file, Database());
        const std::string serial = "PHONE" + std::to_string(++phones);
        PlugInAndOut(serial);
        if (HasFatalFailure()) return;
        std::string answer;
        EXPECT_TRUE(Eventually([&] { return (answer = AskRecorder("/validate")).find(said) != std::string::npos; }))
            << answer;
        EXPECT_EQ(answer.rfind("HTTP/1.1 503", 0), 0u) << answer;
        EXPECT_NE(answer.find(replaced), std::string::npos) << answer;
        EXPECT_EQ(TempFolder::Read(Database()), before);
        if (stop) {
            StopRecorder();
            if (HasFatalFailure()) return;
            EXPECT_EQ(TempFolder::Read(Database()), before);
            std::filesystem::rename(Database(), file);
            StartRecorder();
            if (HasFatalFailure()) return;
            ASSERT_TRUE(Eventually([&] { return Rows("SELECT SerialNumber FROM hub").size() == 2; }));
        } else {
            std::filesystem::rename(Database(), file);
            EXPECT_TRUE(Eventually([&] { return AskRecorder("/validate").find("\r\n\r\nOK") != std::string::npos; }));
            EXPECT_TRUE(EventsEnd({"usb-device-attached " + serial + " SIM00001 3",
                                   "usb-device-detached " + serial + " SIM00001 3"}))
                << RecorderLog();
            EXPECT_EQ(Rows("SELECT count(*) FROM hub"), std::vector<std::string>{"2"});
        }
        EXPECT_EQ(TempFolder::Read(file), before);
    }

    // Another recorder's database, with a history of its own.
    const std::filesystem::path other = m_folder.Path() / "other.db";
    {
        RecorderDB made(other);
        for (int card = 0; card < 200; ++card) ASSERT_TRUE(made.OnRfidReceived("CARD" + std::to_string(card), nullptr));
    }
    std::filesystem::rename(other, Database());
    PlugInAndOut("PHONE" + std::to_string(++phones));
    if (HasFatalFailure()) return;
    EXPECT_TRUE(Eventually([&] { return AskRecorder("/validate").find("\r\n\r\nOK") != std::string::npos; }));
    // Its only device events, written before a collection stored the hubs.
    EXPECT_TRUE(Eventually([&] { return Rows("SELECT count(*) FROM events") == std::vector<std::string>{"2"}; }))
        << RecorderLog();
    EXPECT_NE(RecorderLog().find(replaced + "; it is open again"), std::string::npos) << RecorderLog();
    StopRecorder();
    if (HasFatalFailure()) return;
    EXPECT_EQ(Rows("PRAGMA integrity_check"), std::vector<std::string>{"ok"});
    EXPECT_EQ(Rows("SELECT count(*) FROM rfid_events"), std::vector<std::string>{"200"});
}

// The recorder's write-ahead log and its index removed while it runs: the health route
// names the log and has its history written back at once, as the next write would; a
// recorder killed after that loses none of the events it answered as stored. So too with
// the database's path a link to a file elsewhere, beside which the log and index are.
TEST_F(RecorderEndToEnd, ALogRemovedWhileRunningIsWrittenBackSoThatACrashLosesNoStoredEvent) {
    // No collection but the first: the health route or the event is the write that follows.
    StopRecorder();
    if (HasFatalFailure()) return;
    StartRecorderCollectingOnce();
    if (HasFatalFailure()) return;
    const auto stored = [&](const std::string& serial) {
        const std::string answer = AskRecorder("/api/v1/devices/" + serial + "/events");
        std::size_t count = 0;
        for (std::size_t at = answer.find("usb-device-"); at != std::string::npos;
             at = answer.find("usb-device-", at + 1))
            ++count;
        return count;
    };
    int phones = 0;
    std::filesystem::path files = Database();
    for (const std::string then : {"/validate", "an event", "/validate through a link"}) {
        SCOPED_TRACE(then);
        if (then == "/validate through a link") {
            StopRecorder();
            if (HasFatalFailure()) return;
            files = m_folder.Path() / "elsewhere.db";
            std::filesystem::rename(Database(), files);
            std::filesystem::create_symlink(files, Database());
            StartRecorderCollectingOnce();
            if (HasFatalFailure()) return;
        }
        const std::string serial = "PHONE" + std::to_string(++phones);
        for (int i = 0; i < 3; ++i) {
            PlacedPlugInAndOut(serial);
            if (HasFatalFailure()) return;
        }
        ASSERT_TRUE(Eventually([&] { return stored(serial) == 6; })) << RecorderLog();
        for (const char* suffix : {"-wal", "-shm"}) ASSERT_TRUE(std::filesystem::remove(files.string() + suffix));
        std::size_t answered = 6;
        if (then != "an event") {
            const std::string answer = AskRecorder("/validate");
            EXPECT_NE(answer.find("The write-ahead log " + files.string() +
                                  "-wal was removed while the recorder had it open"),
                      std::string::npos)
                << answer;
            EXPECT_TRUE(Eventually([&] { return AskRecorder("/validate").find("\r\n\r\nOK") != std::string::npos; }));
        } else {
            ASSERT_EQ(Tell("attach 1 3 android 18d1 4ee7 " + serial + " Pixel"), "ok");
            ASSERT_TRUE(Eventually([&] { return stored(serial) == 7; })) << RecorderLog();
            answered = 7;
        }
        KillRecorder();
        StartRecorderCollectingOnce();
        if (HasFatalFailure()) return;
        EXPECT_EQ(stored(serial), answered) << RecorderLog();
    }
}

// The database file removed while the recorder runs, and a stop before anything else is
// written: the stop makes the file again with the history the recorder held.
TEST_F(RecorderEndToEnd, ADatabaseRemovedBeforeAStopIsMadeAgainWithItsHistoryByTheStop) {
    StopRecorder();
    if (HasFatalFailure()) return;
    StartRecorderCollectingOnce();
    if (HasFatalFailure()) return;
    ASSERT_EQ(Tell("attach 2 5 android 18d1 4ee7 PHONE3 Pixel"), "ok");
    ASSERT_TRUE(EventsEnd({"usb-device-attached PHONE3 SIM00002 5"})) << RecorderLog();
    ASSERT_TRUE(std::filesystem::remove(Database()));
    StopRecorder();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(std::filesystem::exists(Database())) << RecorderLog();
    EXPECT_EQ(Rows("SELECT SerialNumber FROM hub ORDER BY SerialNumber"),
              (std::vector<std::string>{"SIM00001", "SIM00002"}));
    EXPECT_TRUE(EventsEnd({"usb-device-attached PHONE3 SIM00002 5"}));
    EXPECT_NE(
        RecorderLog().find("was removed while the recorder had it open; it is open again, with the history it held"),
        std::string::npos)
        << RecorderLog();
}

class RecorderBesideBusyHubs : public RecorderEndToEnd {
protected:
    RecorderBesideBusyHubs() {
        // More busy hubs than the recorder asks at once (4), and an idle one.
        m_hubs = kBusy + 1;
        m_portsPerHub = 2;
        for (std::size_t hub = 1; hub <= kBusy; ++hub)
            m_rackLinesFirst.push_back("hub " + std::to_string(hub) + " fault delay 50 beep");
    }
    std::size_t Beeped(std::size_t hub) {
        return Count(TellAll("hub " + std::to_string(hub) + " commands"), std::string(busy::kBeep) + "\n");
    }
    static constexpr std::size_t kBusy = 8;
    // The most seconds between two collections of the idle hub: one every 1.1 s, which a
    // loaded machine or a sanitizer makes a few seconds at times. A collection held up by
    // the busy hubs waited for a script's line or its end, a quarter of a minute and more.
    static constexpr std::int64_t kMostSecondsBetweenCollections = 8;
};

// Two scripts of half a minute and more on each busy hub: the snapshots of the busy hubs
// are answered from what the service holds, so the recorder's collections go on at their
// period and the idle hub's health is stored each time.
TEST_F(RecorderBesideBusyHubs, AnIdleHubIsRecordedEveryPeriodWhileMoreHubsThanAreAskedAtOnceRunScripts) {
    const std::string idle = busy::Serial(kBusy + 1);
    ASSERT_TRUE(Eventually([&] { return HealthRows(idle) > 0; })) << RecorderLog();
    for (std::size_t hub = 1; hub <= kBusy; ++hub)
        ASSERT_TRUE(Eventually([&] { return busy::EntryAnswers(m_port, hub); }, 60s)) << Log();
    std::vector<std::unique_ptr<HttpTestClient>> scripts;
    for (std::size_t hub = 1; hub <= kBusy; ++hub)
        for (int i = 0; i < 2; ++i) {
            scripts.push_back(std::make_unique<HttpTestClient>(m_port));
            ASSERT_TRUE(scripts.back()->Send(busy::Script(hub, 600)));
        }
    ASSERT_TRUE(Eventually([&] { return Beeped(1) >= 2 && Beeped(kBusy) >= 2; }, 60s)) << Log();

    // Five more collections while every script still runs (each takes a minute or more,
    // its hub shared with the other), however slowly a loaded machine goes, none of them
    // long after the one before. Collections held up by the busy hubs would come only as
    // scripts end.
    const std::size_t before = HealthSeconds(idle).size();
    const auto anyAnswered = [&] {
        for (const auto& script : scripts)
            if (script->Available() != 0) return true;
        return false;
    };
    EXPECT_TRUE(Eventually([&] { return HealthSeconds(idle).size() >= before + 5 || anyAnswered(); }, 120s));
    const std::vector<std::int64_t> seconds = HealthSeconds(idle);
    ASSERT_GE(seconds.size(), before + 5) << RecorderLog();
    for (const auto& script : scripts) EXPECT_EQ(script->Available(), 0u);
    std::int64_t longest = 0;
    for (std::size_t i = before; i < seconds.size(); ++i) longest = std::max(longest, seconds[i] - seconds[i - 1]);
    EXPECT_LE(longest, kMostSecondsBetweenCollections) << RecorderLog();
}


// What other programs do to the running database in ordinary use leaves it the recorder's:
// a write-back of its log cut short (pages written into the file that the log's index does
// not count, as the sqlite3 program interrupted or killed leaves them), and `touch`. The
// health route stays OK and every event sent afterwards is stored. A text file or another
// program's marked database copied over it in place is still refused while the events
// wait, and left byte for byte through the stop.
TEST_F(RecorderEndToEnd, AWriteBackCutShortOrATouchByAnotherProgramKeepsItRecording) {
    // No collection, and no check in the background, reads while the pages are written:
    // this start's check has ended (the stop before wrote its own line). And the log holds
    // rows of this start, which the write-back takes its pages from: a phone's events, as
    // the collection may store nothing new (the samples of its second taken by the recorder
    // before).
    StopRecorder();
    if (HasFatalFailure()) return;
    StartRecorderCollectingOnce();
    if (HasFatalFailure()) return;
    const std::string process = "[" + std::to_string(m_recorder->Pid()) + ":";
    const auto thisStartSaid = [&](const std::string& text) {
        const std::string log = RecorderLog();
        for (std::size_t at = log.find(process); at != std::string::npos; at = log.find(process, at + 1))
            if (log.substr(at, log.find('\n', at) - at).find(text) != std::string::npos) return true;
        return false;
    };
    ASSERT_TRUE(Eventually([&] { return thisStartSaid(Database().string() + " is whole"); })) << RecorderLog();
    PlugInAndOut("PHONE0");
    if (HasFatalFailure()) return;
    ASSERT_TRUE(EventsEnd({"usb-device-attached PHONE0 SIM00001 3", "usb-device-detached PHONE0 SIM00001 3"}))
        << RecorderLog();
    const auto ok = [&] { return AskRecorder("/validate").find("\r\n\r\nOK") != std::string::npos; };
    int phones = 0;
    const std::vector<std::pair<const char*, std::function<void()>>> acts = {
        {"a write-back cut short", [&] { EXPECT_GT(WriteBackCutShort(Database(), 3), 0u); }},
        {"touch",
         [&] {
             std::filesystem::last_write_time(Database(),
                                              std::filesystem::last_write_time(Database()) + std::chrono::seconds(5));
         }},
    };
    for (const auto& [name, act] : acts) {
        SCOPED_TRACE(name);
        act();
        EXPECT_TRUE(ok()) << AskRecorder("/validate");
        const std::string serial = "PHONE" + std::to_string(++phones);
        PlugInAndOut(serial);
        if (HasFatalFailure()) return;
        EXPECT_TRUE(EventsEnd({"usb-device-attached " + serial + " SIM00001 3",
                               "usb-device-detached " + serial + " SIM00001 3"}))
            << RecorderLog();
        EXPECT_TRUE(ok()) << AskRecorder("/validate");
    }

    std::string notes;
    while (notes.size() < 64 * 1024) notes += "Somebody's notes, not a database.\n";
    const std::filesystem::path marked = m_folder.Path() / "marked.db";
    {
        sqlite3pp::database made(marked, 0x00000006 /* SQLITE_OPEN_READWRITE | CREATE */);
        ASSERT_EQ(made.Execute("PRAGMA application_id=42; CREATE TABLE orders (ID INTEGER PRIMARY KEY);"), 0);
    }
    const std::vector<std::pair<std::string, std::string>> copies = {
        {TempFolder::Read(marked), "it is marked as another program's (application id 0x0000002a)"},
        {notes, "file is not a database"},
    };
    for (const auto& [copied, why] : copies) {
        SCOPED_TRACE(why);
        {
            std::ofstream over(Database(), std::ios::binary | std::ios::trunc);
            over << copied;
        }
        const std::string answer = AskRecorder("/validate");
        EXPECT_EQ(answer.rfind("HTTP/1.1 503", 0), 0u) << answer;
        EXPECT_NE(answer.find("The database file " + Database().string() + " was overwritten while the recorder had it "
                              "open (" + Database().string() + " is not the recorder's database: " + why + ")"),
                  std::string::npos)
            << answer;
        PlugInAndOut("PHONE" + std::to_string(++phones));
        if (HasFatalFailure()) return;
        EXPECT_EQ(AskRecorder("/validate").rfind("HTTP/1.1 503", 0), 0u);
        StopRecorder();
        if (HasFatalFailure()) return;
        EXPECT_TRUE(TempFolder::Read(Database()) == copied);
        for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(Database().string() + suffix);
        StartRecorderCollectingOnce();
        if (HasFatalFailure()) return;
    }
}

// Collections less than a second apart: a hub's second snapshot within a second finds that
// second's rows taken by its first, which is no write fault. The health route answers OK
// all along, each second keeps the first snapshot's health row and port rows, and the log
// tells the episode once.
TEST_F(RecorderEndToEnd, TwoSnapshotsOfAHubInOneSecondKeepTheHealthRouteOK) {
    StopRecorder();
    if (HasFatalFailure()) return;
    ASSERT_EQ(Tell("attach 1 3 android 18d1 4ee7 PHONE1 Pixel"), "ok");
    StartRecorder("250");
    if (HasFatalFailure()) return;
    const std::string leftOut = "RecorderDB: rows of a sample left out, the hub's sample of that second holds them";
    // The phone's port in the first hub's samples, from the first that holds the phone.
    const auto portRows = [&] {
        const std::vector<std::string> rows = Rows("SELECT count(*) FROM portstate p JOIN hub h ON h.ID = p.HubID "
                                                   "WHERE h.SerialNumber = 'SIM00001' AND p.PortID = 3");
        return rows.empty() ? 0 : std::stoll(rows[0]);
    };
    std::vector<std::string> refused;
    // Several seconds of collections, some of them two or more in a second, however slowly a
    // loaded machine collects.
    const auto until = std::chrono::steady_clock::now() + 120s;
    while ((HealthRows("SIM00001") < 6 || portRows() < 3 || RecorderLog().find(leftOut) == std::string::npos) &&
           std::chrono::steady_clock::now() < until && refused.size() < 3) {
        const std::string answer = AskRecorder("/validate");
        if (answer.find("\r\n\r\nOK") == std::string::npos) refused.push_back(answer);
    }
    EXPECT_TRUE(refused.empty()) << refused.front();
    EXPECT_GE(HealthRows("SIM00001"), 6);
    EXPECT_GE(portRows(), 3);
    // One episode: its first line alone within the minute.
    const std::string log = RecorderLog();
    EXPECT_NE(log.find(leftOut), std::string::npos) << log;
    EXPECT_EQ(log.find(leftOut), log.rfind(leftOut)) << log;
    EXPECT_EQ(log.find("RecorderDB: writing failed"), std::string::npos) << log;
}

}  // namespace
}  // namespace qdrm::test
