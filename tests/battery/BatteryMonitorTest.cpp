// The battery monitor with its real sources: an adb server played by the test and
// simulated Apple devices, with short delays.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <string>
#include <thread>

#include "BatteryMonitorBed.h"
#include "CapturingAppender.h"
#include "qdrmlib/json/ValueCopy.h"

namespace qdrm::test {
namespace {

using api::BatteryMonitor;
using api::USBDeviceType;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

class Monitor : public ::testing::Test {
protected:
    // The appender is a single instance shared by the tests, so lines of an earlier test would be
    // counted in this one.
    void SetUp() override { m_log.Clear(); }
    // Counts passes by the line logged at the start of each, so changing that log text breaks the
    // tests that rely on it.
    std::size_t Passes() { return m_log.Matching("Updating battery data - START").size(); }
    // Waits until the record's update after `after` has ended.
    static bool ReadAgain(const std::shared_ptr<api::BatteryData>& record, api::BatteryData::SteadyTime after,
                          std::chrono::milliseconds limit = 10s) {
        // The comparison is strict, so the time must be taken before the event that causes the new
        // reading.
        return Eventually([&] { return record->GetLastQueryTime() > after; }, limit);
    }
    CapturingAppender& m_log = CapturingAppender::Instance();
};

TEST_F(Monitor, ArrivalsInABurstAreReadInOnePassAfterTheLastOne) {
    auto timing = FastBatteryTiming();
    // Two seconds is ten times the gap between the arrivals, so the second one falls well within
    // the delay of the first.
    timing.m_newDevice = 2s;
    BatteryMonitorBed bed("", timing);
    bed.AndroidPhone("PHONEA", 40);
    bed.AndroidPhone("PHONEB", 50);
    bed.m_adb.On("host:devices", {FakeAdbServer::Okay("PHONEA\tdevice\nPHONEB\tdevice\n")});
    BatteryMonitorBed::Attach("PHONEA", USBDeviceType::Android);
    std::this_thread::sleep_for(200ms);
    // Taken before the second arrival, so the time measured from here can be longer than the real
    // delay but not shorter.
    const auto second = Clock::now();
    BatteryMonitorBed::Attach("PHONEB", USBDeviceType::Android);
    const auto a = BatteryMonitorBed::Updated("PHONEA");
    const auto b = BatteryMonitorBed::Updated("PHONEB");
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->Values().m_currentLevel, 40);
    EXPECT_EQ(b->Values().m_currentLevel, 50);
    EXPECT_EQ(Passes(), 1u);
    // The second arrival must restart the delay. If the first one's still counted, the reading
    // would come about 1.8 s after this point and not 2 s.
    EXPECT_GE(a->GetLastQueryTime() - second, timing.m_newDevice);
    EXPECT_EQ(bed.m_adb.Count("host-serial:PHONEA:get-state"), 1u);
    EXPECT_EQ(bed.m_adb.Count("host-serial:PHONEB:get-state"), 1u);
}

TEST_F(Monitor, ADeviceBackWithinTheKeepTimeKeepsItsRecordAndIsReadAgainSoon) {
    auto timing = FastBatteryTiming();
    // Long enough for the phone to leave and come back below without its record expiring.
    timing.m_removedKeep = 5s;
    BatteryMonitorBed bed("", timing);
    bed.AndroidPhone("PHONEA", 40);
    BatteryMonitorBed::Attach("PHONEA", USBDeviceType::Android);
    const auto record = BatteryMonitorBed::Updated("PHONEA");
    ASSERT_TRUE(record);
    auto& monitor = BatteryMonitorBed::Monitor();

    BatteryMonitorBed::Detach("PHONEA", USBDeviceType::Android);
    // The second argument asks for records of removed devices too. Without it a detached phone is
    // not found, although its record is still kept.
    EXPECT_FALSE(monitor.GetBatteryData("PHONEA", false));
    EXPECT_EQ(monitor.GetBatteryData("PHONEA", true), record);
    EXPECT_EQ(monitor.GetConsoleBatteryWhenToUpdate(), std::chrono::nanoseconds{}) << "no active record, no timer";

    // The phone's level changes while it is away, so that a kept value of 40 can be told from a
    // new reading of 41.
    bed.AndroidPhone("PHONEA", 41);
    // Both times are taken before the phone returns, since the reading may follow at once on
    // another thread.
    const auto before = record->GetLastQueryTime();
    const auto back = Clock::now();
    BatteryMonitorBed::Attach("PHONEA", USBDeviceType::Android);
    EXPECT_EQ(monitor.GetBatteryData("PHONEA", false), record);
    EXPECT_EQ(record->Values().m_currentLevel, 40) << "the values are kept until read again";
    ASSERT_TRUE(ReadAgain(record, before));
    EXPECT_GE(record->GetLastQueryTime() - back, timing.m_returned);
    EXPECT_EQ(record->Values().m_currentLevel, 41);

    // Back as another kind of device: a new record.
    BatteryMonitorBed::Detach("PHONEA", USBDeviceType::Android);
    bed.ApplePhone("PHONEA", 77);
    BatteryMonitorBed::Attach("PHONEA", USBDeviceType::Apple);
    const auto apple = BatteryMonitorBed::Updated("PHONEA");
    ASSERT_TRUE(apple);
    // The serial is the same but the type is not, so the Android record must not be handed on to
    // an Apple phone.
    EXPECT_NE(apple, record);
    EXPECT_EQ(apple->GetType(), USBDeviceType::Apple);
}

TEST_F(Monitor, RecordsOfDevicesGoneLongerThanTheKeepTimeAreDroppedByThePass) {
    auto timing = FastBatteryTiming();
    timing.m_removedKeep = 100ms;
    BatteryMonitorBed bed("", timing);
    bed.AndroidPhone("PHONEA", 40);
    bed.AndroidPhone("PHONEB", 50);
    BatteryMonitorBed::Attach("PHONEA", USBDeviceType::Android);
    const auto record = BatteryMonitorBed::Updated("PHONEA");
    ASSERT_TRUE(record);
    auto& monitor = BatteryMonitorBed::Monitor();
    BatteryMonitorBed::Detach("PHONEA", USBDeviceType::Android);
    std::this_thread::sleep_for(150ms);  // older than the keep time
    // A detached phone alone sets no timer. The arrival of another one brings the pass that drops
    // the expired record.
    BatteryMonitorBed::Attach("PHONEB", USBDeviceType::Android);
    ASSERT_TRUE(BatteryMonitorBed::Updated("PHONEB"));
    EXPECT_FALSE(monitor.GetBatteryData("PHONEA", true));
    BatteryMonitorBed::Attach("PHONEA", USBDeviceType::Android);
    const auto fresh = BatteryMonitorBed::Updated("PHONEA");
    ASSERT_TRUE(fresh);
    // The phone was gone for longer than 100 ms, so its return starts a new record and takes over
    // nothing.
    EXPECT_NE(fresh, record);
}

TEST_F(Monitor, ThePeriodCountsFromTheOldestReadingAndSettingItRestartsTheSchedule) {
    BatteryMonitorBed bed(R"("battery-update-frequency-seconds": 1)");
    bed.AndroidPhone("PHONEA", 40);
    BatteryMonitorBed::Attach("PHONEA", USBDeviceType::Android);
    const auto record = BatteryMonitorBed::Updated("PHONEA");
    ASSERT_TRUE(record);
    const auto first = record->GetLastQueryTime();
    auto& monitor = BatteryMonitorBed::Monitor();
    // The next pass is set once this one has ended.
    ASSERT_TRUE(Eventually([&] { return monitor.GetConsoleBatteryWhenToUpdate() > std::chrono::nanoseconds{}; }));
    // The wait runs from the end of the last reading, so the time left can be at most the period
    // itself.
    EXPECT_LE(monitor.GetConsoleBatteryWhenToUpdate(), 1s);
    ASSERT_TRUE(ReadAgain(record, first));
    const auto period = record->GetLastQueryTime() - first;
    EXPECT_GE(period, 1s);
    // The upper bound is loose on purpose, to leave room for a slow machine.
    EXPECT_LT(period, 5s);

    monitor.SetOptionFrequency(3600);
    const auto changed = record->GetLastQueryTime();
    ASSERT_TRUE(ReadAgain(record, changed, 2s)) << "a pass soon after the change";
    // After the pass that follows the change, nearly the full 3600 s must be left. The old period
    // of 1 s could not give more than 3000.
    EXPECT_TRUE(Eventually([&] { return monitor.GetConsoleBatteryWhenToUpdate() > 3000s; }));
    // The setter also writes the new value to the settings.
    EXPECT_EQ(lib::Settings::CreateOnce().Get("battery-update-frequency-seconds")->GetInt(), 3600);
}

// A phone whose getprop prints a property of 200 KB: its update ends as ever and the
// next pass is a period away, not a retry at once.
TEST_F(Monitor, AHugePropertyLineNeitherEndsTheUpdateNorHastensTheNextPass) {
    BatteryMonitorBed bed;
    bed.AndroidPhone("PHONEA", 40);
    // The huge line comes first, so the model behind it is found only if the parser gets past it.
    bed.m_adb.Shell("PHONEA", "getprop",
                    "[ro.serialno]: [" + std::string(200'000, 'A') + "]\n[ro.product.model]: [Pixel 7]\n");
    BatteryMonitorBed::Attach("PHONEA", USBDeviceType::Android);
    const auto record = BatteryMonitorBed::Updated("PHONEA");
    ASSERT_TRUE(record);
    EXPECT_EQ(record->Values().m_phoneProductType, "Pixel 7");
    // The oversized value is dropped as a whole and not stored cut short.
    EXPECT_EQ(record->Values().m_phoneSerialNumber, "");
    auto& monitor = BatteryMonitorBed::Monitor();
    ASSERT_TRUE(Eventually([&] { return monitor.GetConsoleBatteryWhenToUpdate() > std::chrono::nanoseconds{}; }));
    // A retry at once would leave far less than 30 s. The margin allows for the time that has
    // passed since the reading.
    EXPECT_GT(monitor.GetConsoleBatteryWhenToUpdate(), 30s) << "the period is 60 s";
    EXPECT_EQ(Passes(), 1u);
}

TEST_F(Monitor, SettingsAreReadWithTheirRules) {
    // Numbers below one are raised to one, while a value of the wrong type gives the default: "x"
    // gives 60 seconds, 2.5 the default concurrency, and "no" leaves updates enabled. A server
    // text without a port falls back to 5037. A port of 0 in the table means that the bed's own
    // server is expected.
    const struct {
        const char* m_settings;
        bool m_enabled;
        std::int64_t m_frequency;
        int m_concurrency;
        std::uint16_t m_adbPort;
    } cases[] = {
        {R"("battery-update-frequency-seconds": 0, "battery-update-concurrency": -3)", true, 1, 1, 0},
        {R"("battery-update-frequency-seconds": "x", "battery-update-concurrency": 2.5)", true, 60,
         api::UPDATE_CONCURRENCY_DEFAULT, 0},
        {R"("battery-update-enabled": "no", "battery-update-frequency-seconds": 30)", true, 30,
         api::UPDATE_CONCURRENCY_DEFAULT, 0},
        {R"("battery-update-enabled": false, "battery-update-concurrency": 3)", false, 60, 3, 0},
        {R"("battery-adb-server": "127.0.0.1:15999")", true, 60, api::UPDATE_CONCURRENCY_DEFAULT, 15999},
        {R"("battery-adb-server": "somewhere")", true, 60, api::UPDATE_CONCURRENCY_DEFAULT, 5037},
    };
    for (const auto& c : cases) {
        // The bed is made inside the loop because the monitor takes its settings from it; it is
        // gone before the next case starts.
        BatteryMonitorBed bed(c.m_settings);
        const auto& monitor = BatteryMonitorBed::Monitor();
        EXPECT_EQ(monitor.GetOptionEnabled(), c.m_enabled) << c.m_settings;
        EXPECT_EQ(monitor.GetOptionFrequency(), c.m_frequency) << c.m_settings;
        EXPECT_EQ(monitor.GetOptionConcurrency(), c.m_concurrency) << c.m_settings;
        EXPECT_EQ(api::AdbInterface::GetServer().m_port, c.m_adbPort ? c.m_adbPort : bed.m_adb.Port()) << c.m_settings;
    }
    EXPECT_GE(api::UPDATE_CONCURRENCY_DEFAULT, 1);
    // Four of the six cases end with the default period. The other two set 1 and 30 seconds.
    EXPECT_EQ(m_log.Matching("update frequency set to 60 seconds (default)").size(), 4u);
}

TEST_F(Monitor, DisabledUpdatesReadNothingUntilSwitchedOn) {
    BatteryMonitorBed bed(R"("battery-update-enabled": false)");
    bed.AndroidPhone("PHONEA", 40);
    auto& monitor = BatteryMonitorBed::Monitor();
    BatteryMonitorBed::Attach("PHONEA", USBDeviceType::Android);
    // The record exists from the arrival on and is listed here, though GetBatteryData hides it
    // until it was read.
    EXPECT_EQ(monitor.GetConsoleBatteryInfo().size(), 1u);
    EXPECT_EQ(monitor.GetConsoleBatteryWhenToUpdate(), std::chrono::nanoseconds{});
    EXPECT_FALSE(monitor.GetBatteryData("PHONEA", false)) << "never read yet";
    // Switching updates on must bring a pass by itself, since no further device arrives.
    monitor.SetOptionEnabled(true);
    ASSERT_TRUE(BatteryMonitorBed::Updated("PHONEA"));
    EXPECT_TRUE(lib::Settings::CreateOnce().Get("battery-update-enabled")->GetBool());
}

TEST_F(Monitor, AConcurrencyBelowOneCountsAsOne) {
    BatteryMonitorBed bed;
    auto& monitor = BatteryMonitorBed::Monitor();
    monitor.SetOptionConcurrency(0);
    EXPECT_EQ(monitor.GetOptionConcurrency(), 1);
    // The raised value is stored, not the 0 that was asked for, so a restart reads a usable
    // setting.
    EXPECT_EQ(lib::Settings::CreateOnce().Get("battery-update-concurrency")->GetInt(), 1);
    bed.AndroidPhone("PHONEA", 40);
    bed.AndroidPhone("PHONEB", 50);
    BatteryMonitorBed::Attach("PHONEA", USBDeviceType::Android);
    BatteryMonitorBed::Attach("PHONEB", USBDeviceType::Android);
    // Both phones must be read although only one update may run at a time; a limit of 0 would let
    // none start.
    EXPECT_TRUE(BatteryMonitorBed::Updated("PHONEA"));
    EXPECT_TRUE(BatteryMonitorBed::Updated("PHONEB"));
}

TEST_F(Monitor, WithoutAnAdbServerAndroidRecordsSaySoAndAppleOnesAreRead) {
    BatteryMonitorBed bed;
    bed.ApplePhone("00008030-001A2D8C3C38802E", 64);
    BatteryMonitorBed::Attach("R58M", USBDeviceType::Android);
    BatteryMonitorBed::Attach("00008030001A2D8C3C38802E", USBDeviceType::Apple);
    // A drive has no battery to read, so it gets no record and the count below stays at two.
    BatteryMonitorBed::Attach("DRIVE", USBDeviceType::MassStorage);
    const auto android = BatteryMonitorBed::Updated("R58M");
    const auto apple = BatteryMonitorBed::Updated("00008030001A2D8C3C38802E");
    ASSERT_TRUE(android && apple);
    EXPECT_EQ(android->Values().m_lastError, "ADB is not running - Please start it with 'adb start-server'");
    EXPECT_EQ(apple->Values().m_currentLevel, 64);
    EXPECT_EQ(BatteryMonitorBed::Monitor().GetConsoleBatteryInfo().size(), 2u);
    // The phone must not be asked for its state when the server does not answer the question
    // before it.
    EXPECT_TRUE(bed.m_adb.Count("host-serial:R58M:get-state") == 0);
}

TEST_F(Monitor, AppleDeviceEventsAddAndRemoveRecords) {
    auto timing = FastBatteryTiming();
    timing.m_appleReturn = 500ms;
    BatteryMonitorBed bed("", timing);
    const std::string udid = "00008030-001A2D8C3C38802E";
    // Records are keyed by the id without its dash, while events carry it with the dash. Both
    // spellings must lead to one record.
    const std::string key = "00008030001A2D8C3C38802E";
    bed.ApplePhone(udid, 64);
    auto& monitor = BatteryMonitorBed::Monitor();
    bed.m_apple->Announce(IDEVICE_DEVICE_ADD, udid);
    const auto record = BatteryMonitorBed::Updated(key);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->m_serial, udid);

    // Placeholder and empty ids and unknown events change nothing.
    bed.m_apple->Announce(IDEVICE_DEVICE_ADD, std::string(40, 'f'));
    bed.m_apple->Announce(IDEVICE_DEVICE_ADD, "");
    // Type 7 is no known event. The callback must log it and leave the records as they are.
    monitor.DeviceEventCallback(7, "0000ABCD");
    EXPECT_EQ(monitor.GetConsoleBatteryInfo().size(), 1u);
    EXPECT_EQ(m_log.Matching("Unknown idevice_event_type: 7").size(), 1u);

    bed.m_apple->Announce(IDEVICE_DEVICE_REMOVE, udid);
    EXPECT_FALSE(monitor.GetBatteryData(key, false));
    // A paired event brings the record back as an add event would, provided it comes within 500 ms
    // of the removal.
    bed.m_apple->Announce(IDEVICE_DEVICE_PAIRED, udid);
    EXPECT_EQ(monitor.GetBatteryData(key, false), record) << "back within the time an event may bring it back";

    bed.m_apple->Announce(IDEVICE_DEVICE_REMOVE, udid);
    // 600 ms is past the limit of 500 ms, so the next event has to create a new record.
    std::this_thread::sleep_for(timing.m_appleReturn + 100ms);
    bed.m_apple->Announce(IDEVICE_DEVICE_ADD, udid);
    const auto fresh = BatteryMonitorBed::Updated(key);
    ASSERT_TRUE(fresh);
    EXPECT_NE(fresh, record);
}

// A phone whose first read fails is found, with the reason, not hidden as one never read.
TEST_F(Monitor, AnApplePhoneWhoseFirstReadFailsIsFoundWithItsError) {
    BatteryMonitorBed bed;
    // The level is too large for its field, so the read fails after the phone was reached.
    bed.ApplePhone("PHONEA", 99999999999ull);
    BatteryMonitorBed::Attach("PHONEA", USBDeviceType::Apple);
    const auto record = BatteryMonitorBed::Updated("PHONEA");
    ASSERT_TRUE(record) << "the record is hidden";
    EXPECT_NE(record->Values().m_lastError.find("narrowing"), std::string::npos) << record->Values().m_lastError;
}

TEST_F(Monitor, ChangesOfThePublishedDataAreAnnounced) {
    BatteryMonitorBed bed(R"("battery-update-frequency-seconds": 1)");
    bed.AndroidPhone("PHONEA", 40);
    auto& monitor = BatteryMonitorBed::Monitor();
    // The callback can run on a thread of the monitor while the test reads the list, so both sides
    // take the lock.
    std::mutex mutex;
    std::vector<std::string> changed;
    const auto handle = monitor.m_publishedDataChanged->Register([&](const std::string& key) {
        std::lock_guard lock(mutex);
        changed.push_back(key);
    });
    BatteryMonitorBed::Attach("PHONEA", USBDeviceType::Android);
    const auto record = BatteryMonitorBed::Updated("PHONEA");
    ASSERT_TRUE(record);
    ASSERT_TRUE(ReadAgain(record, record->GetLastQueryTime())) << "a second reading, the same values";
    bed.AndroidPhone("PHONEA", 39);
    const auto count = [&] {
        std::lock_guard lock(mutex);
        return changed.size();
    };
    // The first reading announces once, the second with equal values adds nothing, and the change
    // from 40 to 39 makes two.
    ASSERT_TRUE(Eventually([&] { return count() == 2; }));
    EXPECT_EQ(record->Values().m_currentLevel, 39);
}

// A USB tree that has not been scanned yet, until the test says so.
class UnscannedTree : public FakeUSBTree {
public:
    // Read by the monitor on its own threads while the test switches it, hence the atomic flag.
    bool HasTree() const override { return m_scanned.load(); }
    std::atomic<bool> m_scanned{false};
};

TEST_F(Monitor, NothingIsReadBeforeTheUSBTreeWasScanned) {
    BatteryMonitorBed bed;
    auto tree = std::make_shared<UnscannedTree>();
    api::IUSBTreeLookup::SetCurrent(tree);
    bed.AndroidPhone("PHONEA", 40);
    bed.AndroidPhone("PHONEB", 50);
    auto& monitor = BatteryMonitorBed::Monitor();
    BatteryMonitorBed::Attach("PHONEA", USBDeviceType::Android);
    // The arrival was noted, but its pass is put off without a timer, so time alone would not
    // bring it.
    EXPECT_EQ(monitor.GetConsoleBatteryWhenToUpdate(), std::chrono::nanoseconds{});
    tree->m_scanned.store(true);
    // The next announcement of the tree, whatever it is, brings the postponed pass.
    BatteryMonitorBed::Attach("DRIVE", USBDeviceType::MassStorage);
    EXPECT_TRUE(BatteryMonitorBed::Updated("PHONEA"));
    // The lookup is shared by the process and would otherwise outlive this test.
    api::IUSBTreeLookup::SetCurrent(nullptr);
}

// Readers of the records (the JSON-RPC answers, the snapshots) must not wait for adb.
void ExpectPromptReaders() {
    // One limit covers the three calls together. A reader that waited for a hung adb would run far
    // past it.
    const auto start = Clock::now();
    auto& monitor = BatteryMonitorBed::Monitor();
    monitor.GetBatteryData("PHONEA", false);
    monitor.GetConsoleBatteryInfo();
    monitor.GetOldestRequest();
    EXPECT_LT(Clock::now() - start, 500ms);
}

// Ends the monitor as the service would, within its time.
void ExpectPromptShutdown() {
    auto& monitor = BatteryMonitorBed::Monitor();
    const auto start = Clock::now();
    monitor.Shutdown();
    // The limit includes waiting for running updates, so those must be broken off rather than left
    // to finish.
    EXPECT_LT(Clock::now() - start, 2s);
    EXPECT_EQ(monitor.UpdatesRunning(), 0);
}

TEST_F(Monitor, AnArrivalWaitingForAHungAdbServerBlocksNoReaderNorTheShutdown) {
    BatteryMonitorBed bed;
    bed.m_adb.SetHung(true);
    // Attach itself waits for the hung server, so it needs a thread of its own to leave the test
    // free to call readers.
    auto arrival = std::async(std::launch::async, [] { BatteryMonitorBed::Attach("PHONEA", USBDeviceType::Android); });
    // Shutdown must meet a request that is really waiting, so the test goes on only once the
    // server has received it.
    ASSERT_TRUE(Eventually([&] { return bed.m_adb.Count("host:devices") == 1; }));
    ExpectPromptReaders();
    ExpectPromptShutdown();
    // The shutdown must also free the caller that was waiting in Attach, not just the monitor's
    // own threads.
    EXPECT_EQ(arrival.wait_for(1s), std::future_status::ready);
    EXPECT_TRUE(m_log.Matching("Failed to shutdown Battery Monitor in good time").empty());
}

TEST_F(Monitor, APassWaitingForAHungPhoneBlocksNoReaderNorTheShutdown) {
    BatteryMonitorBed bed;
    bed.AndroidPhone("PHONEA", 40);
    // The phone answers after an hour, so only breaking off the request can end the update within
    // the limits below.
    bed.m_adb.On("host-serial:PHONEA:get-state", {FakeAdbServer::Okay("device"), 1h});
    BatteryMonitorBed::Attach("PHONEA", USBDeviceType::Android);
    auto& monitor = BatteryMonitorBed::Monitor();
    // Both conditions are needed: an update may already count as running before its request has
    // reached the phone.
    ASSERT_TRUE(
        Eventually([&] { return monitor.UpdatesRunning() == 1 && bed.m_adb.Count("host-serial:PHONEA:get-state"); }));
    ExpectPromptReaders();
    ExpectPromptShutdown();
}

TEST_F(Monitor, AfterShutdownNoEventReachesTheMonitorAndNoRecordIsFound) {
    BatteryMonitorBed bed;
    const std::string udid = "00008030-001A2D8C3C38802E";
    bed.ApplePhone(udid, 64);
    bed.m_apple->Announce(IDEVICE_DEVICE_ADD, udid);
    ASSERT_TRUE(BatteryMonitorBed::Updated("00008030001A2D8C3C38802E"));
    EXPECT_TRUE(api::IBatteryRecords::Find("00008030001A2D8C3C38802E"));
    auto& monitor = BatteryMonitorBed::Monitor();
    monitor.Shutdown();
    EXPECT_FALSE(api::IBatteryRecords::Current());
    EXPECT_TRUE(BatteryMonitor::IsStopping());
    // An event for a new device and an arrival on USB both come after the shutdown; neither may
    // create a record.
    bed.m_apple->Announce(IDEVICE_DEVICE_ADD, "00008030-00000000000000AA");
    BatteryMonitorBed::Attach("R58M", USBDeviceType::Android);
    EXPECT_TRUE(monitor.GetConsoleBatteryInfo().empty());
    // Even asking for removed devices finds nothing, so the shutdown empties the records and does
    // not merely mark them.
    EXPECT_FALSE(monitor.GetBatteryData("00008030001A2D8C3C38802E", true));
}

}  // namespace
}  // namespace qdrm::test
