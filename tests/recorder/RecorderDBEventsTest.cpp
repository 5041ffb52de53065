// Device and card events as the notification watcher hands them in, and the start-up
// reconciliation against the first discover reply.
#include <gtest/gtest.h>

#include <future>
#include <sstream>
#include <thread>

#include "CapturingAppender.h"
#include "Eventually.h"
#include "FullDisk.h"
#include "RecorderTestSupport.h"
#include "qdrmlib/json/JsonFile.h"
#include "qdrmlib/json/ConstValueReference.h"
#include "qdrmrecorder/db/RecorderDB.h"

namespace {

using qdrm::RecorderDB;
using qdrm::test::Reader;
using qdrm::test::SnapshotBuilder;

rapidjson::Document Parse(const std::string& text) {
    rapidjson::Document document;
    EXPECT_TRUE(qdrm::json::ParseJSONText(document, text)) << text;
    return document;
}

std::string Notification(const std::string& serial, const std::string& hostMembers) {
    return R"({"Manufacturer":"Google","Description":"Pixel","VID":6353,"PID":20199,"SerialNumber":")" + serial +
           "\"" + hostMembers + "}";
}

constexpr const char* kDiscover = R"({
  "HUB1": {"SerialNumber": "HUB1", "HostSerialPort": "/dev/ttyACM0", "Devices": {
    "1": {"Manufacturer": "Google", "Description": "Pixel", "VID": 1, "PID": 2, "SerialNumber": "DEV1"},
    "port": {"SerialNumber": "NOT-A-PORT"}}},
  "HUB2": {"SerialNumber": "HUB2", "Devices": {
    "0x2": {"Manufacturer": "Apple", "Description": "iPhone", "VID": 3, "PID": 4, "SerialNumber": "DEV3"},
    "4": {"Manufacturer": "Apple", "Description": "No serial"}}},
  "HUB3": {"SerialNumber": "HUB3", "Devices": []}
})";

class RecorderEvents : public qdrm::test::DatabaseFixture, public ::testing::Test {
protected:
    RecorderEvents() : m_db(File(), m_clock.Function()) {}

    // Every device event: time, name, device, hub, port.
    std::vector<std::string> Events() {
        Reader reader(File());
        return reader.Column(
            "SELECT e.TimeStamp || ' ' || n.Name || ' ' || d.SerialNumber || ' ' || ifnull(h.SerialNumber, 'NULL') || "
            "' ' || e.HubPortID FROM events e JOIN event_id n ON n.ID = e.EventID JOIN device d ON d.ID = e.DeviceID "
            "LEFT JOIN hub h ON h.ID = e.HubID ORDER BY e.ID");
    }
    void Attach(const std::string& serial, const std::string& hub, int port) {
        const auto params = Parse(Notification(serial, R"(,"HostSerial":")" + hub + R"(","HostPort":)" +
                                                           std::to_string(port)));
        ASSERT_TRUE(m_db.OnUsbDeviceAttached(qdrm::json::ConstValueReference(params), -1, "", nullptr));
    }

    // A notification that names no hub, as for a device that leaves with its hub; true
    // when the event was recorded.
    bool Unnamed(const char* event, const std::string& serial) {
        const auto params = Parse(Notification(serial, ""));
        const qdrm::json::ConstValueReference device(params);
        return std::string_view(event) == "attach" ? m_db.OnUsbDeviceAttached(device, -1, "", nullptr)
                                                   : m_db.OnUsbDeviceDetached(device, -1, "", nullptr);
    }

    // The reconciliation of kDiscover at 300, with DEV2 attached to HUB1 at 100 and gone
    // since, while `trigger` refuses a device's events: the lines that say which events
    // failed for good.
    std::vector<qdrm::test::CapturingAppender::Entry> ReconcileRefusing(qdrm::sqlite3pp::SqlText trigger) {
        auto& log = qdrm::test::CapturingAppender::Instance();
        log.Clear();
        m_clock.Set(100);
        EXPECT_TRUE(m_db.StoreState(SnapshotBuilder("HUB1").Get()));
        Attach("DEV2", "HUB1", 5);
        Reader(File()).Database().Execute(trigger);
        m_clock.Set(300);
        const auto discover = Parse(kDiscover);
        EXPECT_TRUE(m_db.UpdateEventTable(qdrm::json::ConstValueReference(discover)));
        return log.Matching("RecorderDB: events failed for good");
    }

    RecorderDB m_db;
};

TEST_F(RecorderEvents, ANotificationIsRecordedWithItsHubAndPortAndWithoutAHubNeverStored) {
    ASSERT_TRUE(m_db.StoreState(SnapshotBuilder("HUB1").Get()));
    m_clock.Set(1100);
    Attach("DEV1", "HUB1", 3);
    m_clock.Set(1200);
    Attach("DEV2", "UNSEEN", 4);
    const auto detach = Parse(Notification("DEV1", R"(,"HostSerial":"HUB1","HostPort":3)"));
    m_clock.Set(1300);
    EXPECT_TRUE(m_db.OnUsbDeviceDetached(qdrm::json::ConstValueReference(detach), -1, "", nullptr));
    EXPECT_EQ(Events(), (std::vector<std::string>{"1100 usb-device-attached DEV1 HUB1 3",
                                                  "1200 usb-device-attached DEV2 NULL 4",
                                                  "1300 usb-device-detached DEV1 HUB1 3"}));
}

TEST_F(RecorderEvents, ANotificationWithoutItsHostOrPortOrSerialRecordsNothing) {
    for (const std::string& text :
         {Notification("DEV1", R"(,"HostPort":3)"), Notification("DEV1", R"(,"HostSerial":"HUB1")"),
          Notification("DEV1", R"(,"HostSerial":"HUB1","HostPort":0)"), Notification("", R"(,"HostSerial":"HUB1","HostPort":2)"),
          std::string(R"({"Manufacturer":"G","Description":"P","VID":1,"PID":null,"SerialNumber":"DEV1","HostSerial":"HUB1","HostPort":2})"),
          std::string(R"(["not", "an", "object"])")}) {
        const auto params = Parse(text);
        EXPECT_FALSE(m_db.OnUsbDeviceAttached(qdrm::json::ConstValueReference(params), -1, "", nullptr)) << text;
    }
    EXPECT_TRUE(Events().empty());
    Reader reader(File());
    EXPECT_EQ(reader.Number("SELECT count(*) FROM device"), 0);
}

// A device that leaves with its hub is told without a hub: its detach goes on the hub and
// port of its last attach. One that comes back before its hub is recorded, with the time
// it came, on the port where the next collection finds it.
TEST_F(RecorderEvents, EventsThatNameNoHubAreRecordedOnTheDevicesPort) {
    ASSERT_TRUE(m_db.StoreState(SnapshotBuilder("HUB1").Get()));
    m_clock.Set(1100);
    Attach("DEV1", "HUB1", 3);
    struct Step {
        std::int64_t time;
        const char* event;
        const char* serial;
        bool recorded;
    };
    // The second detach has no attach to end: it is handled, and adds nothing. DEV2 comes
    // and goes between two collections.
    for (const Step& step : {Step{1200, "detach", "DEV1", true}, Step{1250, "detach", "DEV1", true},
                             Step{1300, "attach", "DEV1", false}, Step{1310, "attach", "DEV2", false},
                             Step{1320, "detach", "DEV2", false}}) {
        m_clock.Set(step.time);
        EXPECT_EQ(Unnamed(step.event, step.serial), step.recorded) << step.time;
    }
    EXPECT_EQ(Events(), (std::vector<std::string>{"1100 usb-device-attached DEV1 HUB1 3",
                                                  "1200 usb-device-detached DEV1 HUB1 3"}));
    m_clock.Set(1400);
    SnapshotBuilder hub("HUB1", 8);
    hub.Device(7, "DEV1");
    ASSERT_TRUE(m_db.StoreState(hub.Get()));
    m_clock.Set(1430);
    ASSERT_TRUE(m_db.StoreState(hub.Get()));
    EXPECT_EQ(Events(), (std::vector<std::string>{"1100 usb-device-attached DEV1 HUB1 3",
                                                  "1200 usb-device-detached DEV1 HUB1 3",
                                                  "1300 usb-device-attached DEV1 HUB1 7"}));
    m_clock.Set(1500);
    EXPECT_TRUE(Unnamed("detach", "DEV1"));
    EXPECT_EQ(Events().back(), "1500 usb-device-detached DEV1 HUB1 7");
}

// An attach that names no hub is kept until a collection finds its device on a port, and
// an event that names a hub settles it first: a detach ends the stay on the port it names,
// which is written with the kept attach's time; an attach replaces it. A kept attach goes
// only once the write that used it has committed, and a detach with nothing to end (a
// hub's own serial chip, a device on no hub) writes nothing at all.
TEST_F(RecorderEvents, KeptAttachesAreSettledInOrderAndKeptUntilTheirWriteHasCommitted) {
    qdrm::test::FullDisk disk;
    struct Step {
        std::int64_t time;
        // "attach DEV", "detach DEV", either with " HUB PORT"; "collect" (HUB1, with " DEV
        // PORT" the device on that port); "full" or "space".
        std::string what;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
        std::vector<std::string> events;
        std::vector<std::string> devices;
    };
    const Case cases[] = {
        {"a detach with nothing to end", {{1100, "detach CHIP1"}}, {}, {}},
        {"a collection whose commit fails",
         {{1100, "attach DEV1"}, {1130, "full"}, {1130, "collect DEV1 5"}, {1160, "space"}, {1160, "collect DEV1 5"}},
         {"1100 usb-device-attached DEV1 HUB1 5"},
         {"DEV1"}},
        {"a detach that names a hub",
         {{1100, "attach DEV1"}, {1110, "detach DEV1 HUB1 3"}, {1200, "attach DEV1 HUB1 5"}, {1230, "collect DEV1 5"}},
         {"1100 usb-device-attached DEV1 HUB1 3", "1110 usb-device-detached DEV1 HUB1 3",
          "1200 usb-device-attached DEV1 HUB1 5"},
         {"DEV1"}},
        {"an attach that names a hub",
         {{1100, "attach DEV1"}, {1200, "attach DEV1 HUB1 5"}, {1230, "collect DEV1 5"}},
         {"1200 usb-device-attached DEV1 HUB1 5"},
         {"DEV1"}},
        {"a second attach that names none", {{1100, "attach DEV1"}, {1150, "attach DEV1"}, {1230, "collect DEV1 5"}},
         {"1150 usb-device-attached DEV1 HUB1 5"},
         {"DEV1"}},
        {"gone before a collection saw it", {{1100, "attach DEV1"}, {1120, "detach DEV1"}, {1230, "collect"}}, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::filesystem::path file = m_folder / (std::string(c.name) + ".db");
        RecorderDB db(file, m_clock.Function());
        m_clock.Set(1000);
        ASSERT_TRUE(db.StoreState(SnapshotBuilder("HUB1", 8).Get()));
        for (const Step& step : c.steps) {
            m_clock.Set(step.time);
            std::istringstream words(step.what);
            std::string verb, serial, hub;
            int port = -1;
            words >> verb >> serial;
            if (verb == "full" || verb == "space") {
                disk.Set(verb == "full");
            } else if (verb == "collect") {
                SnapshotBuilder snapshot("HUB1", 8);
                if (words >> port) snapshot.Device(port, serial);
                db.StoreState(snapshot.Get());
            } else {
                words >> hub >> port;
                const auto params = Parse(Notification(serial, ""));
                const qdrm::json::ConstValueReference device(params);
                if (verb == "attach")
                    db.OnUsbDeviceAttached(device, port, hub, nullptr);
                else
                    db.OnUsbDeviceDetached(device, port, hub, nullptr);
            }
        }
        Reader reader(file);
        EXPECT_EQ(reader.Column("SELECT e.TimeStamp || ' ' || n.Name || ' ' || d.SerialNumber || ' ' || "
                                "h.SerialNumber || ' ' || e.HubPortID FROM events e JOIN event_id n ON n.ID = e.EventID "
                                "JOIN device d ON d.ID = e.DeviceID JOIN hub h ON h.ID = e.HubID ORDER BY e.ID"),
                  c.events);
        EXPECT_EQ(reader.Column("SELECT SerialNumber FROM device ORDER BY ID"), c.devices);
    }
}

TEST_F(RecorderEvents, ADeviceWithoutManufacturerOrProductNameIsRecorded) {
    const auto params = Parse(R"({"VID":6353,"PID":20199,"SerialNumber":"DEV1","HostSerial":"HUB1","HostPort":2})");
    EXPECT_TRUE(m_db.OnUsbDeviceAttached(qdrm::json::ConstValueReference(params), -1, "", nullptr));
    EXPECT_EQ(Events(), (std::vector<std::string>{"1000 usb-device-attached DEV1 NULL 2"}));
}

TEST_F(RecorderEvents, CardEventsAreRecordedAsTheyCome) {
    m_clock.Set(500);
    EXPECT_TRUE(m_db.OnRfidReceived("04A1B2C3", nullptr));
    m_clock.Set(505);
    EXPECT_TRUE(m_db.OnRfidRemoved("04A1B2C3", nullptr));
    Reader reader(File());
    EXPECT_EQ(reader.Column("SELECT r.TimeStamp || ' ' || n.Name || ' ' || RFID FROM rfid_events r "
                            "JOIN event_id n ON n.ID = r.EventID ORDER BY r.ID"),
              (std::vector<std::string>{"500 rfid-received 04A1B2C3", "505 rfid-removed 04A1B2C3"}));
}

// A discover result with DEV1 on HUB1 port 1 and DEV3 on HUB2 port 0x2.
TEST_F(RecorderEvents, TheFirstDiscoverReplyAddsMissingAttachesMovesAndDetaches) {
    m_clock.Set(100);
    ASSERT_TRUE(m_db.StoreState(SnapshotBuilder("HUB1").Get()));
    ASSERT_TRUE(m_db.StoreState(SnapshotBuilder("HUB2").Get()));
    Attach("DEV1", "HUB1", 1);  // where it still is
    Attach("DEV2", "HUB2", 5);  // gone since
    Attach("DEV3", "HUB1", 6);  // moved to HUB2 port 2
    const std::size_t before = Events().size();

    m_clock.Set(200);
    const auto discover = Parse(kDiscover);
    m_db.UpdateEventTable(qdrm::json::ConstValueReference(discover));
    const std::vector<std::string> events = Events();
    ASSERT_EQ(events.size(), before + 3);
    EXPECT_EQ(std::vector<std::string>(events.begin() + before, events.end()),
              (std::vector<std::string>{"200 usb-device-detached DEV3 HUB1 6", "200 usb-device-attached DEV3 HUB2 2",
                                        "200 usb-device-detached DEV2 HUB2 5"}));

    // Run again at once, nothing differs any more.
    m_db.UpdateEventTable(qdrm::json::ConstValueReference(discover));
    EXPECT_EQ(Events(), events);
}

TEST_F(RecorderEvents, ADeviceNeverRecordedGetsItsAttachAndItsHubARow) {
    m_clock.Set(300);
    const auto discover = Parse(kDiscover);
    m_db.UpdateEventTable(qdrm::json::ConstValueReference(discover));
    EXPECT_EQ(Events(), (std::vector<std::string>{"300 usb-device-attached DEV1 HUB1 1",
                                                  "300 usb-device-attached DEV3 HUB2 2"}));
    Reader reader(File());
    EXPECT_EQ(reader.Column("SELECT SerialNumber FROM hub ORDER BY ID"), (std::vector<std::string>{"HUB1", "HUB2"}));
}

// A device whose events the database refuses for good (here a trigger) is left out of the
// reconciliation and its events counted as lost; every other device is recorded.
TEST_F(RecorderEvents, AReconciliationWritesEveryDeviceTheDatabaseDoesNotRefuse) {
    const auto failed = ReconcileRefusing(
        "CREATE TRIGGER refuse BEFORE INSERT ON events WHEN NEW.DeviceID = "
        "(SELECT ID FROM device WHERE SerialNumber = 'DEV1') BEGIN SELECT RAISE(ABORT, 'not this one'); END;");
    EXPECT_EQ(Events(), (std::vector<std::string>{"100 usb-device-attached DEV2 HUB1 5",
                                                  "300 usb-device-attached DEV3 HUB2 2",
                                                  "300 usb-device-detached DEV2 HUB1 5"}));
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_NE(failed[0].message.find("the usb-device-attached of 300 is lost"), std::string::npos) << failed[0].message;
    // Its attach lost, its next detach is left out rather than stored alone.
    const auto params = Parse(Notification("DEV1", R"(,"HostSerial":"HUB1","HostPort":1)"));
    m_clock.Set(400);
    EXPECT_FALSE(m_db.OnUsbDeviceDetached(qdrm::json::ConstValueReference(params), -1, "", nullptr));
    EXPECT_EQ(Events().size(), 3u);
}

// A refusal that undoes the whole transaction takes the devices written before it along:
// the reconciliation is written again without the refused device, whose events alone are lost.
TEST_F(RecorderEvents, AReconciliationUndoneWholeByARefusalIsWrittenAgainWithoutTheRefusedDevice) {
    const auto failed = ReconcileRefusing(
        "CREATE TRIGGER refuse BEFORE INSERT ON events WHEN NEW.DeviceID = "
        "(SELECT ID FROM device WHERE SerialNumber = 'DEV3') BEGIN SELECT RAISE(ROLLBACK, 'not this one'); END;");
    EXPECT_EQ(Events(), (std::vector<std::string>{"100 usb-device-attached DEV2 HUB1 5",
                                                  "300 usb-device-attached DEV1 HUB1 1",
                                                  "300 usb-device-detached DEV2 HUB1 5"}));
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_NE(failed[0].message.find("the usb-device-attached of 300 is lost"), std::string::npos) << failed[0].message;
    EXPECT_EQ(failed[0].message.find("start-up reconciliation"), std::string::npos) << failed[0].message;
}

// A device's texts are kept as UTF-8 whatever the notification held: the stored record
// must read back.
TEST_F(RecorderEvents, ADeviceTextThatIsNotUtf8IsKeptAsReadFromWindows1252) {
    const auto params = Parse("{\"Manufacturer\":\"Caf\xe9\",\"Description\":\"Pixel\xff\",\"VID\":1,\"PID\":2,"
                              "\"SerialNumber\":\"DEV\x80\",\"HostSerial\":\"HUB1\",\"HostPort\":1}");
    ASSERT_TRUE(m_db.OnUsbDeviceAttached(qdrm::json::ConstValueReference(params), -1, "", nullptr));
    qdrm::query::SearchDevicesData info;
    ASSERT_TRUE(m_db.GetDeviceInfo(info, "DEV\u20ac"));
    qdrm::pbs::ConnectedDevice device;
    ASSERT_TRUE(device.ParseFromString(info.m_data));
    EXPECT_EQ(device.m_manufacturer(), "Caf\u00e9");
    EXPECT_EQ(device.m_description(), "Pixel\u00ff");
    EXPECT_EQ(device.m_serial(), "DEV\u20ac");
}

TEST_F(RecorderEvents, AReconciliationWithNothingToAddLeavesTheFileUnchanged) {
    Attach("DEV1", "HUB1", 1);
    Reader reader(File());
    const std::int64_t version = reader.Number("PRAGMA data_version");
    const auto noDevices = Parse(R"({"HUB1": {"SerialNumber": "HUB1", "Devices": {
        "1": {"Manufacturer": "Google", "Description": "Pixel", "VID": 1, "PID": 2, "SerialNumber": "DEV1"}}}})");
    // The device's hub has no row yet: its recorded attach has no hub and so counts for nothing,
    // and the attach is written again with the hub now known.
    m_db.UpdateEventTable(qdrm::json::ConstValueReference(noDevices));
    ASSERT_EQ(Events().size(), 2u);
    const std::int64_t afterFirst = reader.Number("PRAGMA data_version");
    EXPECT_NE(afterFirst, version);
    m_db.UpdateEventTable(qdrm::json::ConstValueReference(noDevices));
    EXPECT_EQ(reader.Number("PRAGMA data_version"), afterFirst);
    EXPECT_EQ(Events().size(), 2u);
}


using qdrm::test::CardEvents;

// Another process holding the database's write lock.
class LockHolder : public qdrm::test::LockHolder {
public:
    explicit LockHolder(const std::filesystem::path& file) : qdrm::test::LockHolder(file) { EXPECT_TRUE(Held()); }
};

// A lock shorter than the time-out is waited for; no event is lost to it.
TEST_F(RecorderEvents, AnEventWaitsForALockHeldLessThanTheTimeOut) {
    LockHolder holder(File());
    std::thread release([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        holder.Release();
    });
    m_clock.Set(150);
    const bool recorded = m_db.OnRfidReceived("04A1", nullptr);
    release.join();
    EXPECT_TRUE(recorded);
    EXPECT_EQ(CardEvents(File()), std::vector<std::string>{"150 04A1"});
}

// A lock held past the time-out keeps the events back, and they are written with their
// own times, in order, before the next write once it has cleared.
TEST_F(RecorderEvents, EventsThatMeetALockHeldLongerAreWrittenWhenItClears) {
    RecorderDB db(m_folder / "short.db", m_clock.Function(), std::chrono::milliseconds(20));
    {
        LockHolder holder(m_folder / "short.db");
        m_clock.Set(150);
        EXPECT_FALSE(db.OnRfidReceived("04A1", nullptr));
        m_clock.Set(160);
        EXPECT_FALSE(db.OnRfidRemoved("04A1", nullptr));
        holder.Release();
    }
    m_clock.Set(170);
    EXPECT_TRUE(db.OnRfidReceived("04B2", nullptr));
    EXPECT_EQ(CardEvents(m_folder / "short.db"), (std::vector<std::string>{"150 04A1", "160 04A1", "170 04B2"}));

    // The collection's store writes them too.
    {
        LockHolder holder(m_folder / "short.db");
        m_clock.Set(180);
        EXPECT_FALSE(db.OnRfidRemoved("04B2", nullptr));
    }
    m_clock.Set(190);
    EXPECT_TRUE(db.StoreState(SnapshotBuilder("HUB1").Get()));
    EXPECT_EQ(CardEvents(m_folder / "short.db").back(), "180 04B2");
}

// At the close the kept events get one more try: written when the lock has cleared, and
// when it has not, logged as lost by kind and count, without their cards.
TEST_F(RecorderEvents, EventsKeptAtTheCloseAreWrittenOrCountedAsLost) {
    auto& log = qdrm::test::CapturingAppender::Instance();
    for (const bool released : {true, false}) {
        SCOPED_TRACE(released);
        const std::filesystem::path file = m_folder / (released ? "released.db" : "held.db");
        log.Clear();
        {
            auto db = std::make_unique<RecorderDB>(file, m_clock.Function(), std::chrono::milliseconds(20));
            LockHolder holder(file);
            m_clock.Set(150);
            EXPECT_FALSE(db->OnRfidReceived("04A1", nullptr));
            EXPECT_FALSE(db->OnRfidRemoved("04A1", nullptr));
            EXPECT_FALSE(db->OnRfidReceived("04B2", nullptr));
            if (released) holder.Release();
            db.reset();
        }
        const auto lost = log.Matching("events lost since the start");
        if (released) {
            EXPECT_EQ(CardEvents(file), (std::vector<std::string>{"150 04A1", "150 04A1", "150 04B2"}));
            EXPECT_TRUE(lost.empty());
            continue;
        }
        EXPECT_TRUE(CardEvents(file).empty());
        ASSERT_EQ(lost.size(), 1u);
        EXPECT_EQ(lost[0].type, qdrm::lib::logger::level::Error);
        EXPECT_NE(lost[0].message.find("3 events lost since the start: 3 left at the stop, the database could not be "
                                       "written (2 rfid-received, 1 rfid-removed)"),
                  std::string::npos)
            << lost[0].message;
        EXPECT_EQ(lost[0].message.find("04"), std::string::npos) << lost[0].message;
    }
}

// At the stop an attach that no collection placed on a port is lost, and counted; that of
// a hub's own serial chip, which came before the hub was recorded, is no device's.
TEST_F(RecorderEvents, AttachesNoCollectionPlacedAreCountedAsLostAtTheStop) {
    auto& log = qdrm::test::CapturingAppender::Instance();
    {
        RecorderDB db(m_folder / "kept.db", m_clock.Function());
        m_clock.Set(1100);
        for (const char* serial : {"DEV1", "HUB2"}) {
            const auto params = Parse(Notification(serial, ""));
            EXPECT_FALSE(db.OnUsbDeviceAttached(qdrm::json::ConstValueReference(params), -1, "", nullptr));
        }
        m_clock.Set(1130);
        ASSERT_TRUE(db.StoreState(SnapshotBuilder("HUB2", 8).Get()));
        log.Clear();
    }
    const auto lost = log.Matching("events lost since the start");
    ASSERT_EQ(lost.size(), 1u);
    EXPECT_NE(lost[0].message.find("1 events lost since the start: 1 never placed, no collection found their devices on "
                                   "a hub's port (1 usb-device-attached)"),
              std::string::npos)
        << lost[0].message;
    EXPECT_TRUE(Reader(m_folder / "kept.db").Column("SELECT SerialNumber FROM device").empty());
}

// Events that meet a full disk are kept like those behind a lock, and written with their
// own times, in order, once a write succeeds again.
TEST_F(RecorderEvents, EventsThatMeetAFullDiskAreWrittenOnceSpaceIsMade) {
    qdrm::test::FullDisk disk;
    const std::filesystem::path file = m_folder / "full.db";
    RecorderDB db(file, m_clock.Function());
    ASSERT_TRUE(db.StoreState(SnapshotBuilder("HUB1").Get()));
    disk.Set(true);
    const auto attach = Parse(Notification("DEV1", R"(,"HostSerial":"HUB1","HostPort":2)"));
    m_clock.Set(1100);
    EXPECT_FALSE(db.OnUsbDeviceAttached(qdrm::json::ConstValueReference(attach), -1, "", nullptr));
    m_clock.Set(1110);
    EXPECT_FALSE(db.OnRfidReceived("04A1", nullptr));
    m_clock.Set(1120);
    EXPECT_FALSE(db.OnUsbDeviceDetached(qdrm::json::ConstValueReference(attach), -1, "", nullptr));
    m_clock.Set(1130);
    EXPECT_FALSE(db.StoreState(SnapshotBuilder("HUB1").Get()));
    std::string reason;
    EXPECT_FALSE(db.CanRecord(reason));
    EXPECT_NE(reason.find("full"), std::string::npos) << reason;

    disk.Set(false);
    m_clock.Set(1140);
    EXPECT_TRUE(db.StoreState(SnapshotBuilder("HUB1").Get()));
    EXPECT_TRUE(db.CanRecord(reason)) << reason;
    Reader reader(file);
    EXPECT_EQ(reader.Column("SELECT e.TimeStamp || ' ' || n.Name || ' ' || h.SerialNumber || ' ' || e.HubPortID "
                            "FROM events e JOIN event_id n ON n.ID = e.EventID JOIN hub h ON h.ID = e.HubID ORDER BY e.ID"),
              (std::vector<std::string>{"1100 usb-device-attached HUB1 2", "1120 usb-device-detached HUB1 2"}));
    EXPECT_EQ(CardEvents(file), std::vector<std::string>{"1110 04A1"});
}

// Marks the thread whose clock reads count as an event's.
thread_local bool tls_eventThread = false;

// Another process holds the write lock, and a collection waits for it for as long as it
// is held: the health check and the queries answer meanwhile, and an event that comes
// gets the time it came at, not the time the lock let it be written.
TEST_F(RecorderEvents, WhileACollectionWaitsForAnotherProcesssLockQueriesAnswerAndEventsKeepTheirTime) {
    std::atomic<int> eventReads{0};
    const auto clock = [&] {
        if (tls_eventThread) ++eventReads;
        return m_clock.Now();
    };
    const std::filesystem::path file = m_folder / "waits.db";
    RecorderDB db(file, clock, std::chrono::minutes(10));
    SnapshotBuilder hub("HUB1", 4);
    hub.Device(1, "DEV1");
    ASSERT_TRUE(db.StoreState(hub.Get()));

    qdrm::test::LockingProcess holder(file);
    ASSERT_TRUE(holder.Held()) << holder.Output();
    m_clock.Set(1200);
    auto collection = std::async(std::launch::async, [&] { return db.StoreState(hub.Get()); });
    // Each answer on a thread of its own: before the mend they waited behind the collection.
    const auto answersWhileHeld = [&](auto&& ask) {
        auto answer = std::async(std::launch::async, std::forward<decltype(ask)>(ask));
        const bool answered = answer.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
        EXPECT_EQ(collection.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
        if (!answered) holder.Release();
        return answer.get();
    };
    std::string reason;
    EXPECT_TRUE(qdrm::test::Eventually([&] { return !answersWhileHeld([&] { return db.CanRecord(reason); }); }))
        << reason;
    EXPECT_NE(reason.find("write lock"), std::string::npos) << reason;
    EXPECT_TRUE(answersWhileHeld([&] {
        qdrm::query::FetchHubInformation found;
        return static_cast<bool>(db.FetchHubDetails(found, "HUB1"));
    }));
    EXPECT_TRUE(answersWhileHeld([&] {
        std::int64_t first = 0, last = 0;
        return db.FetchHubLastSeen(first, last, "HUB1") && last == 1000;
    }));

    auto event = std::async(std::launch::async, [&] {
        tls_eventThread = true;
        return db.OnRfidReceived("04A1", nullptr);
    });
    EXPECT_TRUE(qdrm::test::Eventually([&] { return eventReads.load() > 0; }));
    m_clock.Set(1260);
    holder.Release();
    EXPECT_TRUE(collection.get());
    EXPECT_TRUE(event.get());
    EXPECT_EQ(CardEvents(file), std::vector<std::string>{"1200 04A1"});
    EXPECT_TRUE(db.CanRecord(reason)) << reason;
}

// A reconciliation that meets another process's lock is not lost: it waits in the event
// queue, ahead of the events that came after it, and is written once the lock has ended,
// with the time the recorder saw that state.
TEST_F(RecorderEvents, TheFirstDiscoverReplyBehindALockIsRecordedOnceItEndsBeforeTheEventsAfterIt) {
    const std::filesystem::path file = m_folder / "start.db";
    RecorderDB db(file, m_clock.Function(), std::chrono::milliseconds(20));
    m_clock.Set(100);
    ASSERT_TRUE(db.StoreState(SnapshotBuilder("HUB1").Get()));
    {
        LockHolder holder(file);
        m_clock.Set(300);
        const auto discover = Parse(kDiscover);
        EXPECT_FALSE(db.UpdateEventTable(qdrm::json::ConstValueReference(discover)));
        // DEV1 leaves while the lock lasts.
        m_clock.Set(310);
        const auto detach = Parse(Notification("DEV1", R"(,"HostSerial":"HUB1","HostPort":1)"));
        EXPECT_TRUE(db.QueueDeviceEvent("usb-device-detached", qdrm::json::ConstValueReference(detach)));
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        holder.Release();
    }
    m_clock.Set(900);
    const auto events = [&] {
        return Reader(file).Column(
            "SELECT e.TimeStamp || ' ' || n.Name || ' ' || d.SerialNumber || ' ' || h.SerialNumber || ' ' || e.HubPortID "
            "FROM events e JOIN event_id n ON n.ID = e.EventID JOIN device d ON d.ID = e.DeviceID "
            "JOIN hub h ON h.ID = e.HubID ORDER BY e.ID");
    };
    // The event writer tries again a second after each try.
    EXPECT_TRUE(qdrm::test::Eventually([&] { return events().size() == 3; }, std::chrono::seconds(30)));
    EXPECT_EQ(events(), (std::vector<std::string>{"300 usb-device-attached DEV1 HUB1 1",
                                                   "300 usb-device-attached DEV3 HUB2 2",
                                                   "310 usb-device-detached DEV1 HUB1 1"}));
}

// A reconciliation that meets a full disk waits as the events do, and is written with its
// own time once space is made.
TEST_F(RecorderEvents, TheFirstDiscoverReplyOnAFullDiskIsRecordedOnceSpaceIsMade) {
    qdrm::test::FullDisk disk;
    const std::filesystem::path file = m_folder / "full.db";
    RecorderDB db(file, m_clock.Function());
    disk.Set(true);
    m_clock.Set(300);
    const auto discover = Parse(kDiscover);
    EXPECT_FALSE(db.UpdateEventTable(qdrm::json::ConstValueReference(discover)));
    disk.Set(false);
    m_clock.Set(400);
    EXPECT_TRUE(db.StoreState(SnapshotBuilder("HUB9").Get()));
    EXPECT_EQ(Reader(file).Column("SELECT TimeStamp FROM events ORDER BY ID"), (std::vector<std::string>{"300", "300"}));
}

// Past the queue's cap the oldest events are dropped, and an event the database refuses for
// good is dropped too: each kind is its own episode in the log, with its count, and the stop
// gives every loss since the start by kind. A detach whose attach was lost is left out, not
// stored alone.
TEST_F(RecorderEvents, EventsDroppedAtTheCapOrFailedForGoodAreCountedByKindAndNoDetachIsStoredAlone) {
    auto& log = qdrm::test::CapturingAppender::Instance();
    log.Clear();
    {
        qdrm::test::FullDisk disk;
        const std::filesystem::path file = m_folder / "lossy.db";
        auto db = std::make_unique<RecorderDB>(file, m_clock.Function(), std::chrono::milliseconds(20));
        ASSERT_TRUE(db->StoreState(SnapshotBuilder("HUB1").Get()));
        // A disk that fails: the attach is lost for good, so its detach must not be stored.
        disk.Failing(true);
        m_clock.Set(1100);
        const auto on = Parse(Notification("DEV1", R"(,"HostSerial":"HUB1","HostPort":2)"));
        EXPECT_FALSE(db->OnUsbDeviceAttached(qdrm::json::ConstValueReference(on), -1, "", nullptr));
        disk.Failing(false);
        m_clock.Set(1110);
        EXPECT_FALSE(db->OnUsbDeviceDetached(qdrm::json::ConstValueReference(on), -1, "", nullptr));
        m_clock.Set(1120);
        EXPECT_TRUE(db->OnRfidReceived("04A1", nullptr));
        EXPECT_TRUE(Reader(file).Column("SELECT ID FROM events").empty());

        // A flood behind a lock: five more than the queue holds.
        LockHolder holder(file);
        m_clock.Set(1200);
        for (std::size_t i = 0; i < RecorderDB::kMaxPendingEvents + 5; ++i) db->QueueCardEvent("rfid-removed", "04A1");
        const auto dropped = log.Matching("RecorderDB: events dropped");
        ASSERT_EQ(dropped.size(), 1u);
        EXPECT_NE(dropped[0].message.find("1000 events wait to be written already"), std::string::npos)
            << dropped[0].message;
        const auto failed = log.Matching("RecorderDB: events failed for good");
        ASSERT_EQ(failed.size(), 1u);
        EXPECT_NE(failed[0].message.find("the usb-device-attached of 1100 is lost"), std::string::npos)
            << failed[0].message;
        EXPECT_EQ(log.Matching("RecorderDB: detaches left out").size(), 1u);
        db.reset();
    }
    const auto lost = log.Matching("events lost since the start");
    ASSERT_EQ(lost.size(), 1u);
    EXPECT_NE(lost[0].message.find("1007 events lost since the start: 1000 left at the stop, the database could not be "
                                   "written (1000 rfid-removed); 5 dropped at the cap of 1000 events waiting to be "
                                   "written (5 rfid-removed); 1 failed for good (1 usb-device-attached); 1 detaches "
                                   "left out, their attaches were lost (1 usb-device-detached)"),
              std::string::npos)
        << lost[0].message;
}

}  // namespace
