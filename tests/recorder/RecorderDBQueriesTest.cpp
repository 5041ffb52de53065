// The history queries over snapshots and events stored through the store calls: window
// bounds, the boundary events, and what counts as unknown.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "CapturingAppender.h"
#include "Eventually.h"
#include "RecorderTestSupport.h"
#include "qdrmcommon/NotificationType.h"
#include "qdrmlib/SearchExpression.h"
#include "qdrmrecorder/db/RecorderDB.h"

namespace {

using namespace std::chrono_literals;
using qdrm::RecorderDB;
using qdrm::test::ReadEntries;
using qdrm::test::ReadHistory;
using qdrm::test::Reader;
using qdrm::test::SnapshotBuilder;
using qdrm::test::Unowned;
using qdrm::common::NotificationType;
namespace pbs = qdrm::pbs;
namespace query = qdrm::query;

// Cast to plain numbers because the events read back carry their type as a number.
constexpr auto kAttach = static_cast<std::uint32_t>(NotificationType::UsbDeviceAttached);
constexpr auto kDetach = static_cast<std::uint32_t>(NotificationType::UsbDeviceDetached);

// The fixture's clock is the database's only source of time, so a test sets it before each store
// and knows exactly which second the rows carry. The base class with the file and the clock is
// constructed before m_db, which needs both.
class RecorderQueries : public qdrm::test::DatabaseFixture, public ::testing::Test {
protected:
    RecorderQueries() : m_db(File(), m_clock.Function()) {}

    // An assertion that fails in here leaves only this helper, not the test that called it, so the
    // queries after it still run.
    void StoreAt(std::int64_t time, const SnapshotBuilder& snapshot) {
        m_clock.Set(time);
        ASSERT_TRUE(m_db.StoreState(snapshot.Get()));
    }
    void EventAt(std::int64_t time, bool attach, const std::string& device, const std::string& hub, int port) {
        pbs::ConnectedDevice record;
        record.set_m_serial(device);
        record.set_m_description("Pixel");
        m_clock.Set(time);
        // One helper serves both calls so that the record, port and hub are given in the same way
        // and only the direction differs.
        ASSERT_TRUE(attach ? m_db.OnUsbDeviceAttached(record, port, hub, nullptr)
                           : m_db.OnUsbDeviceDetached(record, port, hub, nullptr));
    }
    // "time:type" of each event.
    std::vector<std::string> DeviceEvents(std::int64_t start, std::int64_t end) {
        query::QueryResult found;
        // The opened query is a temporary that lives until the end of this statement, so its
        // entries are copied out here before it goes.
        const auto events = ReadEntries(qdrm::history::OpenDeviceEvents(found, Unowned(m_db), "DEV1", start, end).get());
        EXPECT_TRUE(events);
        std::vector<std::string> texts;
        // A failed read has already been reported above. It goes on as an empty list, so the
        // caller's comparison fails instead of an empty optional being read. An attach on port 1
        // at 100 becomes "100:A@HUB1/1".
        for (const auto& e : events.value_or(std::vector<query::FetchDeviceEventData>{}))
            texts.push_back(std::to_string(e.m_timeStamp) + (e.m_eventType == kAttach ? ":A" : ":D") + "@" +
                            e.m_hubSerialNumber + "/" + std::to_string(e.m_hubPort));
        return texts;
    }

    RecorderDB m_db;
};

TEST_F(RecorderQueries, DeviceEventsComeInRowOrderWithTheAttachesJustOutsideTheWindow) {
    StoreAt(50, SnapshotBuilder("HUB1"));
    // Attaches and detaches alternate, and each new attach takes the next port, so the port in a
    // result shows which connection an event belongs to.
    EventAt(100, true, "DEV1", "HUB1", 1);
    EventAt(200, false, "DEV1", "HUB1", 1);
    EventAt(300, true, "DEV1", "HUB1", 2);
    EventAt(400, false, "DEV1", "HUB1", 2);
    EventAt(500, true, "DEV1", "HUB1", 3);

    // Zero for both bounds leaves the window open on both sides, so all five events come.
    EXPECT_EQ(DeviceEvents(0, 0), (std::vector<std::string>{"100:A@HUB1/1", "200:D@HUB1/1", "300:A@HUB1/2",
                                                             "400:D@HUB1/2", "500:A@HUB1/3"}));
    // Before 350 the last event is the attach at 300; after 450 the first is the attach at 500.
    EXPECT_EQ(DeviceEvents(350, 450), (std::vector<std::string>{"300:A@HUB1/2", "400:D@HUB1/2", "500:A@HUB1/3"}));
    // Before 250 the last is a detach, after 350 the first is a detach: neither is added.
    EXPECT_EQ(DeviceEvents(250, 350), (std::vector<std::string>{"300:A@HUB1/2"}));
    // An event exactly at the end belongs to neither the window nor the time after it.
    EXPECT_EQ(DeviceEvents(150, 300), (std::vector<std::string>{"100:A@HUB1/1", "200:D@HUB1/1"}));
    // A negative bound counts as not given.
    EXPECT_EQ(DeviceEvents(-5, -5), DeviceEvents(0, 0));

    query::QueryResult found;
    // An unknown device gives no query at all and a status of its own, which sets it apart from a
    // known device without events in the window.
    EXPECT_FALSE(qdrm::history::OpenDeviceEvents(found, Unowned(m_db), "UNKNOWN", 0, 0));
    EXPECT_EQ(found.GetStatus(), query::QueryResult::Status::NotFound);
}

TEST_F(RecorderQueries, DeviceStatesApplyEveryBoundThatIsNotZeroAndExcludeTheEnd) {
    SnapshotBuilder hub("HUB1");
    hub.Device(1, "DEV1");
    for (const std::int64_t time : {100, 130, 160}) StoreAt(time, hub);

    // Collects the times only, and checks on the way that each state names the hub and port the
    // device was stored on.
    const auto times = [this](std::int64_t start, std::int64_t end) {
        const auto states =
            ReadHistory<query::CollectDeviceInfoData>(qdrm::history::OpenDeviceStateHistory, m_db, "DEV1", start, end);
        EXPECT_TRUE(states);
        std::vector<std::int64_t> found;
        for (const auto& s : states.value_or(std::vector<query::CollectDeviceInfoData>{})) {
            EXPECT_EQ(s.m_hubSerialNumber, "HUB1");
            EXPECT_EQ(s.m_port, 1);
            found.push_back(s.m_bucketTime);
        }
        return found;
    };
    EXPECT_EQ(times(0, 0), (std::vector<std::int64_t>{100, 130, 160}));
    // The start is part of the window and the end is not: of 100, 130 and 160 only 130 is at least
    // 130 and below 160.
    EXPECT_EQ(times(130, 160), (std::vector<std::int64_t>{130}));
    // A negative end is a bound here: nothing lies before it.
    EXPECT_TRUE(times(0, -1).empty());
    // Asked directly rather than through the helper above, which would itself report the missing
    // result as a failure.
    EXPECT_FALSE(ReadHistory<query::CollectDeviceInfoData>(qdrm::history::OpenDeviceStateHistory, m_db, "NOPE", 0, 0));
}

TEST_F(RecorderQueries, HubPortStatesWithoutADeviceIncludeTheEndSecond) {
    SnapshotBuilder hub("HUB1");
    hub.Device(1, "DEV1");
    // A port without a device gets a row only because it is on and draws current. With no current,
    // nothing would be stored for it and the second half of each expected pair would be missing.
    hub.Port(2, pbs::PortMode_Sync, 100);
    for (const std::int64_t time : {100, 130, 160}) StoreAt(time, hub);

    const auto rows = [this](std::int64_t start, std::int64_t end) {
        std::vector<std::string> texts;
        const auto states =
            ReadHistory<query::CollectHubInfoData>(qdrm::history::OpenHubStateHistory, m_db, "HUB1", start, end);
        // Each row becomes one line of text. A port without a device shows an empty serial and the
        // id 0, as in "100 port 2 #0".
        for (const auto& s : states.value_or(std::vector<query::CollectHubInfoData>{}))
            texts.push_back(std::to_string(s.m_bucketTime) + " port " + std::to_string(s.m_port) + " " +
                            s.m_deviceSerialNumber + "#" + std::to_string(s.m_deviceId));
        return texts;
    };
    // In time order, then port order.
    EXPECT_EQ(rows(100, 160), (std::vector<std::string>{"100 port 1 DEV1#1", "100 port 2 #0", "130 port 1 DEV1#1",
                                                         "130 port 2 #0", "160 port 2 #0"}));
    query::DeviceDataById devices;
    // Id 5 belongs to no device. It is left out of the map and does not make the call fail.
    ASSERT_TRUE(m_db.FetchDevices(devices, {1, 5}));
    ASSERT_EQ(devices.size(), 1u);
    pbs::ConnectedDevice device;
    ASSERT_TRUE(device.ParseFromString(devices.at(1)));
    EXPECT_EQ(device.m_serial(), "DEV1");

    // A negative start bounds only the ports without a device, a negative end likewise.
    EXPECT_EQ(rows(-1, 0).size(), 6u);
    // With an end of -1 the rows of port 1 come as if no end were given, while no row of port 2
    // has a time that early, so all three of those drop out.
    EXPECT_EQ(rows(0, -1), (std::vector<std::string>{"100 port 1 DEV1#1", "130 port 1 DEV1#1", "160 port 1 DEV1#1"}));
}

TEST_F(RecorderQueries, HealthHistoryOfAnyWindowWidthAndUnknownHubs) {
    // The rails are set because a snapshot without health leaves no health sample, and there would
    // be nothing to read back.
    for (const std::int64_t time : {100, 130, 160}) StoreAt(time, SnapshotBuilder("HUB1").Rails(5.0f, 0));
    const auto samples = [this](std::int64_t start, std::int64_t end) {
        return ReadHistory<query::CollectHealthHistoryData>(qdrm::history::OpenHealthHistory, m_db, "HUB1", start, end)
            .value_or(std::vector<query::CollectHealthHistoryData>{});
    };
    // The start includes its own second and an end of zero sets no limit, which leaves 130 and
    // 160.
    EXPECT_EQ(samples(130, 0).size(), 2u);
    // From the first second of the epoch to its last.
    const auto all = samples(1, std::numeric_limits<std::int64_t>::max());
    // The widest window must neither overflow nor merge samples: the three snapshots come back as
    // three entries, so the first sum is a single reading of 5.0.
    ASSERT_EQ(all.size(), 3u);
    EXPECT_FLOAT_EQ(static_cast<float>(all[0].m_5v.m_sum), 5.0f);

    EXPECT_FALSE(ReadHistory<query::CollectHealthHistoryData>(qdrm::history::OpenHealthHistory, m_db, "NOPE", 0, 0));
    // A hub known only from an event has no snapshot yet: unknown too.
    Reader(File()).Database().Execute("INSERT INTO hub (SerialNumber, FirstSeen) VALUES ('HUB9', 1)");
    std::int64_t first = 0, last = 0;
    // The row just inserted has a first time but no last one. HUB1 below has both, taken from its
    // first and its latest snapshot.
    EXPECT_FALSE(m_db.FetchHubLastSeen(first, last, "HUB9"));
    ASSERT_TRUE(m_db.FetchHubLastSeen(first, last, "HUB1"));
    EXPECT_EQ(first, 100);
    EXPECT_EQ(last, 160);
}

TEST_F(RecorderQueries, HubAlarmsUntilAcknowledgedAndOnlyWithTheirHealthSample) {
    StoreAt(100, SnapshotBuilder("HUB1").Rails(5.6f, pbs::VoltageFlags_OverVoltage));
    StoreAt(130, SnapshotBuilder("HUB1").Temperature(80.0f, 2));
    // An alarm whose snapshot's health sample is missing.
    Reader(File()).Database().Execute("DELETE FROM health WHERE TimeStamp = 130");

    // Hands back the optional itself, so that a hub without open alarms (an empty list) stays
    // distinct from an unknown hub (no list).
    const auto alarms = [this](const std::string& hub) {
        query::QueryResult found;
        return ReadEntries(qdrm::history::OpenHubEvents(found, Unowned(m_db), hub).get());
    };
    auto events = alarms("HUB1");
    ASSERT_TRUE(events);
    // Two alarms were stored, but the one at 130 lost its health row and is not returned. The one
    // at 100 carries its sample as data, which is parsed below.
    ASSERT_EQ(events->size(), 1u);
    EXPECT_EQ((*events)[0].m_timeStamp, 100);
    EXPECT_EQ((*events)[0].m_eventType, static_cast<std::uint32_t>(NotificationType::OverVoltage));
    pbs::Health health;
    ASSERT_TRUE(health.ParseFromString((*events)[0].m_data));
    EXPECT_EQ(health.m_5vone().m_flags(), pbs::VoltageFlags_OverVoltage);

    m_clock.Set(999);
    EXPECT_TRUE(m_db.AcknowledgeHubEvents("HUB1"));
    events = alarms("HUB1");
    ASSERT_TRUE(events);
    EXPECT_TRUE(events->empty());
    Reader reader(File());
    // DISTINCT over the whole table gives a single value, so the alarm at 130, which the query
    // leaves out, was stamped as well. Otherwise its 0 would show up here too.
    EXPECT_EQ(reader.Column("SELECT DISTINCT AcknowledgeTimeStamp FROM hub_events"), std::vector<std::string>{"999"});
    m_clock.Set(2000);
    EXPECT_TRUE(m_db.AcknowledgeHubEvents("HUB1"));
    // Acknowledging an unknown hub succeeds with nothing to stamp, whereas reading its alarms
    // fails. The stamps stay at 999 because an alarm already acknowledged is not stamped again.
    EXPECT_TRUE(m_db.AcknowledgeHubEvents("NOT-A-HUB"));
    EXPECT_EQ(reader.Column("SELECT DISTINCT AcknowledgeTimeStamp FROM hub_events"), std::vector<std::string>{"999"});
    EXPECT_FALSE(alarms("NOT-A-HUB"));
}

// Acknowledges that come together behind another process's lock each wait the busy
// time-out in all, not one after the other: all are answered, failed, while the lock is
// still held, and none stamps anything; once it has gone, an acknowledge stamps them.
TEST_F(RecorderQueries, AcknowledgesBehindALockEachWaitTheBusyTimeOutInAll) {
    const std::filesystem::path file = m_folder / "short.db";
    // A database of its own, since the test needs a short busy time-out and the lock must not
    // touch the fixture's file.
    RecorderDB db(file, m_clock.Function(), 200ms);
    m_clock.Set(100);
    ASSERT_TRUE(db.StoreState(SnapshotBuilder("HUB1").Rails(5.6f, pbs::VoltageFlags_OverVoltage).Get()));
    const auto open = [&] { return Reader(file).Number("SELECT count(*) FROM hub_events WHERE AcknowledgeTimeStamp = 0"); };
    ASSERT_EQ(open(), 1);

    qdrm::test::LockHolder holder(file);
    // Without the lock in place the acknowledges would succeed and the test would prove nothing,
    // so it stops here.
    ASSERT_TRUE(holder.Held());
    // One after the other, they would take twelve seconds.
    constexpr int kClients = 60;
    std::atomic<int> answered{0};
    std::atomic<int> stamped{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < kClients; ++i)
        clients.emplace_back([&] {
            // Successes are counted before the answer is, so once all answers are in, the number
            // of successes is final too.
            if (db.AcknowledgeHubEvents("HUB1")) ++stamped;
            ++answered;
        });
    // The limit of 10 s lies below the 12 s that 60 waits of 200 ms would take in turn. This must
    // not be an assertion that returns: the threads are still joinable, and destroying them would
    // end the program.
    EXPECT_TRUE(qdrm::test::Eventually([&] { return answered.load() == kClients; }, 10s)) << answered.load();
    holder.Release();
    for (std::thread& client : clients) client.join();
    EXPECT_EQ(stamped.load(), 0);
    EXPECT_EQ(open(), 1);

    // The same database object works again after its failed writes, without being reopened.
    EXPECT_TRUE(db.AcknowledgeHubEvents("HUB1"));
    EXPECT_EQ(open(), 0);
}

TEST_F(RecorderQueries, CardEventsNeedAnEndAndMayBeNarrowedToOneCard) {
    // The first element spells out the pair type and the others take it over. Card A comes twice,
    // with B between.
    for (const auto& [time, card] : {std::pair{100, "A"}, {110, "B"}, {120, "A"}}) {
        m_clock.Set(time);
        ASSERT_TRUE(m_db.OnRfidReceived(card, nullptr));
    }
    const auto cards = [this](std::int64_t start, std::int64_t end, const std::string& card) {
        return ReadEntries(qdrm::history::OpenRfidEvents(Unowned(m_db), card, start, end).get())
            .value_or(std::vector<query::FetchRfidEventData>{});
    };
    // An end of zero gives nothing here, unlike the device events, where it leaves the window
    // open.
    EXPECT_TRUE(cards(0, 0, "").empty());
    // The card at 120 falls exactly on the end and is left out, so those at 100 and 110 remain.
    EXPECT_EQ(cards(0, 120, "").size(), 2u);
    const auto events = cards(0, 1000, "A");
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].m_rfid, "A");
    EXPECT_EQ(events[0].m_eventType, static_cast<std::uint32_t>(NotificationType::RfidReceived));
    EXPECT_TRUE(cards(0, 1000, "no such card").empty());
}

class RecorderSearch : public RecorderQueries {
protected:
    // Runs before each search test. The phone texts are set through the reference into the
    // builder, so they must be in place before the snapshot is stored.
    void SetUp() override {
        SnapshotBuilder hub("HUB1");
        hub.Device(1, "SER-ONE", 500, "Pixel 7");
        auto& phone = hub.Device(2, "SER-TWO", 500, "iPhone");
        phone.mutable_m_battery()->set_m_identity("Ann's phone");
        phone.mutable_m_battery()->set_m_internalserialnumber("0042");
        StoreAt(100, hub);
        // A device whose stored record does not parse.
        Reader(File()).Database().Execute(
            "INSERT INTO device (SerialNumber, Data, FirstSeen) VALUES ('BROKEN', x'ffffffff', 1)");
    }
    // Runs one search and returns the serials found. The flag says whether the search should
    // succeed, and the result and the error text are both held against it.
    std::vector<std::string> Found(const std::string& pattern, bool expected = true) {
        query::SearchDevicesMap found;
        std::string patternError;
        EXPECT_EQ(static_cast<bool>(m_db.FindDevicesMatchingRegexp(found, pattern, patternError)), expected) << pattern;
        // A refused pattern always says why.
        EXPECT_EQ(patternError.empty(), expected) << pattern;
        std::vector<std::string> serials;
        for (const auto& entry : found) serials.push_back(entry.first);
        return serials;
    }
};

TEST_F(RecorderSearch, PatternsMatchNamesSerialsAndPhoneTextsIgnoringCase) {
    // The device whose record does not parse is left out, and the search still succeeds for the
    // others.
    EXPECT_EQ(Found(""), (std::vector<std::string>{"SER-ONE", "SER-TWO"}));
    EXPECT_EQ(Found("pixel"), std::vector<std::string>{"SER-ONE"});
    EXPECT_EQ(Found("ANN'S"), std::vector<std::string>{"SER-TWO"});
    // The texts of a device are searched as one joined string, so the anchors apply to its two
    // ends: this text stands first in it, and the phone's serial number below stands last.
    EXPECT_EQ(Found("^Google"), (std::vector<std::string>{"SER-ONE", "SER-TWO"}));
    EXPECT_EQ(Found("0042$"), std::vector<std::string>{"SER-TWO"});
    // Two texts meet only across the separator byte.
    EXPECT_TRUE(Found("Google Pixel").empty());
    // The doubled backslash passes the escape on to the pattern, where it stands for the separator
    // byte between the two texts.
    EXPECT_EQ(Found("Google\\x1dPixel"), std::vector<std::string>{"SER-ONE"});

    query::SearchDevicesMap found;
    std::string patternError;
    ASSERT_TRUE(m_db.FindDevicesMatchingRegexp(found, "iphone", patternError));
    EXPECT_EQ(found.at("SER-TWO").m_phoneIdentity, "Ann's phone");
    EXPECT_EQ(found.at("SER-TWO").m_phoneSerialNumber, "0042");
    EXPECT_EQ(found.at("SER-TWO").m_firstSeen, 100);
}

TEST_F(RecorderSearch, BadTooLongAndRunawayPatternsFail) {
    EXPECT_TRUE(Found("(", false).empty());
    // The letters alone would be a valid pattern, so only the length, one over the limit, can be
    // the cause of the refusal.
    EXPECT_TRUE(Found(std::string(qdrm::lib::SearchExpression::kMaxLength + 1, 'a'), false).empty());
    // The dots and the six characters of "|Pixel" add up to exactly the limit, which is still
    // accepted. The run of dots needs a longer text than these devices have, so only the second
    // alternative matches.
    EXPECT_EQ(Found(std::string(qdrm::lib::SearchExpression::kMaxLength - 6, '.') + "|Pixel"),
              std::vector<std::string>{"SER-ONE"});

    // A pattern that backtracks without end over a long name ends as a failure, quickly.
    SnapshotBuilder hub("HUB2");
    // The closing "!" keeps the pattern below from matching at the end, so a backtracking engine
    // tries every way to split the 40 letters into groups, about 2 to the power of 39.
    hub.Device(1, "LONG", 500, std::string(40, 'a') + "!");
    StoreAt(200, hub);
    const auto started = std::chrono::steady_clock::now();
    // One device that exhausts the matcher fails the whole search, and no partial result is handed
    // back.
    EXPECT_TRUE(Found("(a+)+$", false).empty());
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
}

// A client that sends bad patterns again and again is one episode in the log, not a line
// per request; the client still hears why each time. The line quotes the first pattern,
// which retitles the window and clears the screen, escaped.
TEST_F(RecorderSearch, ManyBadPatternsAreLoggedOnceAnEpisode) {
    auto& log = qdrm::test::CapturingAppender::Instance();
    // The log is shared by all tests in the program, so what earlier ones and the set-up left
    // there must go before lines are counted.
    log.Clear();
    SnapshotBuilder hub("HUB2");
    hub.Device(1, "LONG", 500, std::string(40, 'a') + "!");
    StoreAt(200, hub);
    const std::string escapes = "\x1B]0;PWNED\x07\x1B[2J(";
    // The first pattern ends in an open bracket and so is refused like the others. After it two
    // kinds of error take turns, which shows that a different pattern or reason does not start a
    // new episode.
    for (int i = 0; i < 100; ++i) EXPECT_TRUE(Found(i == 0 ? escapes : i % 2 == 0 ? "(" : "[z-a]", false).empty());
    EXPECT_TRUE(Found("(a+)+$", false).empty());
    std::size_t lines = 0;
    for (const auto& entry : log.Matching("")) {
        // Both wordings count, so a line for a single request would raise the total above one just
        // as a second episode line would.
        if (entry.message.find("Error running query") != std::string::npos ||
            entry.message.find("search patterns refused") != std::string::npos)
            ++lines;
        EXPECT_EQ(entry.message.find_first_of("\x1B\x07"), std::string::npos) << entry.message;
    }
    EXPECT_EQ(lines, 1u);
    const auto refused = log.Matching("search patterns refused");
    ASSERT_FALSE(refused.empty());
    // The bell byte must appear as \x07 and the escape byte as \e, both as readable characters.
    EXPECT_NE(refused[0].message.find("\\x07\\e[2J("), std::string::npos) << refused[0].message;
}

TEST_F(RecorderSearch, ADeviceWhoseRecordDoesNotParseIsUnknownToItsLookup) {
    query::SearchDevicesData info;
    // A broken record and a missing one give the same answer, and the same variable can be filled
    // by a later lookup that succeeds.
    EXPECT_FALSE(m_db.GetDeviceInfo(info, "BROKEN"));
    EXPECT_FALSE(m_db.GetDeviceInfo(info, "MISSING"));
    ASSERT_TRUE(m_db.GetDeviceInfo(info, "SER-ONE"));
    pbs::ConnectedDevice device;
    ASSERT_TRUE(device.ParseFromString(info.m_data));
    EXPECT_EQ(device.m_description(), "Pixel 7");
    query::FetchDeviceInformation details;
    EXPECT_FALSE(m_db.FetchDeviceDetails(details, "BROKEN"));
}

}  // namespace
