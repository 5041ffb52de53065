// The recorder's collections against a stand-in API service that answers discover and
// snapshot requests as each test says: which hubs are asked for, what is stored, and
// what a failing, damaged or hung hub and a shutdown do.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "CapturingAppender.h"
#include "DataStorage_protobuf.pb.h"
#include "Eventually.h"
#include "FakeApiPeer.h"
#include "HeldPort.h"
#include "RecorderTestSupport.h"
#include "ScopedJobPool.h"
#include "qdrmlib/Base64.h"
#include "qdrmlib/CompressedText.h"
#include "qdrmlib/json/JsonFile.h"
#include "qdrmrecorder/Recorder.h"

namespace {

using namespace std::chrono_literals;
using qdrm::Recorder;
using qdrm::test::Eventually;
using qdrm::test::FakeApiPeer;
using qdrm::test::Reader;

// A snapshot as the service sends it; without a serial number unless given one.
std::string Snapshot(const std::string& serial = {}) {
    qdrm::pbs::Device device;
    device.mutable_m_hardwareinfo()->set_m_serialnumber(serial);
    device.mutable_m_hardwareinfo()->set_m_firmwarerevision("1.2.3");
    std::string text;
    qdrm::base64::CompressAndEncode(text, device.SerializeAsString());
    return text;
}
// The same, its compressed data cut short.
std::string CutSnapshot() {
    std::string bytes = qdrm::base64::Decode(Snapshot("CUT"));
    bytes.resize(bytes.size() - 4);
    return qdrm::base64::Encode(bytes);
}

class Collector : public qdrm::test::DatabaseFixture, public ::testing::Test {
protected:
    ~Collector() override {
        if (Recorder::Instance()) Recorder::Destroy();
    }

    // The service's answer: its discover result, and per hub a snapshot text (or a
    // status other than 200, or nothing at all).
    FakeApiPeer::Answer Answer(const std::string& body) {
        rapidjson::Document request;
        if (!qdrm::json::ParseJSONText(request, body) || !request.IsObject()) return {400, "not JSON"};
        const std::string method = request["method"].GetString();
        const std::string id = std::to_string(request["id"].GetInt());
        if (method == "qdrm_discover") {
            ++m_discovers;
            return {200, R"({"jsonrpc":"2.0","id":)" + id + R"(,"result":)" + m_discoverResult + "}"};
        }
        const std::string hub = request["params"][0].GetString();
        {
            std::lock_guard lock(m_mutex);
            m_asked.push_back(hub);
        }
        if (m_holdForCompany) HoldForCompany();
        if (hub == m_slowHub) {
            m_slowAsked = true;
            std::this_thread::sleep_for(m_slowFor);
        }
        if (hub == m_hungHub) return {200, "", true};
        if (hub == m_failingHub) return {500, "broken"};
        if (hub == m_refusedHub)
            return {200, R"({"jsonrpc":"2.0","id":)" + id + R"(,"error":{"code":-10005,"message":"Invalid handle"}})"};
        return {200, R"({"jsonrpc":"2.0","id":)" + id + R"(,"result":")" + (hub == m_cutHub ? CutSnapshot() : Snapshot()) +
                         "\"}"};
    }

    // Keeps a snapshot request until another one is in flight beside it (or m_holdFor passed),
    // so that requests asked at once are seen overlapping.
    void HoldForCompany() {
        std::unique_lock lock(m_mutex);
        m_mostAtOnce = std::max(m_mostAtOnce, ++m_inFlight);
        m_company.notify_all();
        m_company.wait_for(lock, m_holdFor, [this] { return m_mostAtOnce > 1; });
        --m_inFlight;
    }
    int MostAtOnce() {
        std::lock_guard lock(m_mutex);
        return m_mostAtOnce;
    }

    void Start(qdrm::RecorderSchedule schedule = {}) {
        schedule.apiPort = m_peer.Port();
        schedule.firstCollection = 10ms;
        schedule.reconnectDelay = 20ms;
        if (schedule.period == 30000ms) schedule.period = 1h;
        Recorder::CreateOnce(File(), m_clock.Function(), schedule);
    }
    std::vector<std::string> Asked() {
        std::lock_guard lock(m_mutex);
        return m_asked;
    }
    std::vector<std::string> Hubs() {
        Reader reader(File());
        return reader.Column("SELECT SerialNumber FROM hub ORDER BY ID");
    }

    // The capturing sink joins the logger before the pool's threads may log.
    qdrm::test::CapturingAppender& m_log = qdrm::test::CapturingAppender::Instance();
    qdrm::test::ScopedJobPool m_pool;
    std::string m_discoverResult =
        R"({"H1":{"HostSerialPort":"/dev/ttyUSB0"},"DOCK":{"HostSerialPort":"Dock:1-2"},)"
        R"("NET":{"HostSerialPort":"hub-7.local."},"DYN":{"HostSerialPort":"Dynamic:3"},"NOPORT":{},)"
        R"("FAIL":{"HostSerialPort":"/dev/ttyUSB1"},"CUT":{"HostSerialPort":"/dev/ttyUSB2"},)"
        R"("H2":{"HostSerialPort":"/dev/ttyUSB3"}})";
    std::string m_failingHub = "FAIL", m_cutHub = "CUT", m_hungHub, m_slowHub, m_refusedHub;
    std::chrono::milliseconds m_slowFor{0};
    std::atomic<bool> m_slowAsked{false};
    std::atomic<int> m_discovers{0};
    std::mutex m_mutex;
    std::vector<std::string> m_asked;
    bool m_holdForCompany = false;
    std::chrono::milliseconds m_holdFor{2000};
    std::condition_variable m_company;
    int m_inFlight = 0, m_mostAtOnce = 0;
    FakeApiPeer m_peer{[this](const std::string& body) { return Answer(body); }};
};

TEST_F(Collector, StoresEveryLocalSerialHubPastOnesThatFailOrAreDamaged) {
    Start();
    ASSERT_TRUE(Eventually([] { return Recorder::Instance()->Collections() == 1; }));
    // Asked several at once, so in any order.
    std::vector<std::string> asked = Asked();
    std::sort(asked.begin(), asked.end());
    EXPECT_EQ(asked, (std::vector<std::string>{"CUT", "FAIL", "H1", "H2"}));
    // Stored under the serial number they were asked by; the cut one not at all.
    EXPECT_EQ(Hubs(), (std::vector<std::string>{"H1", "H2"}));
    EXPECT_EQ(m_discovers, 1);
}

TEST_F(Collector, SnapshotsAreAskedSeveralAtOnceAndStoredInTheListedOrder) {
    // Twelve hubs, the fifth failing and the ninth damaged.
    std::vector<std::string> listed, expected;
    m_discoverResult = "{";
    for (int i = 1; i <= 12; ++i) {
        const std::string serial = "HUB" + std::to_string(i);
        listed.push_back(serial);
        if (i != 5 && i != 9) expected.push_back(serial);
        m_discoverResult += (i > 1 ? ",\"" : "\"") + serial + R"(":{"HostSerialPort":"/dev/ttyUSB)" + std::to_string(i) + "\"}";
    }
    m_discoverResult += "}";
    m_failingHub = "HUB5";
    m_cutHub = "HUB9";
    m_holdForCompany = true;
    Start();
    ASSERT_TRUE(Eventually([] { return Recorder::Instance()->Collections() == 1; }));
    EXPECT_GT(MostAtOnce(), 1);
    EXPECT_LE(MostAtOnce(), 4);
    std::vector<std::string> asked = Asked();
    std::sort(asked.begin(), asked.end());
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(asked, listed);
    EXPECT_EQ(Hubs(), expected);
}

TEST_F(Collector, OneRequestAtOnceAsksTheHubsInTurn) {
    m_holdForCompany = true;
    m_holdFor = 100ms;
    qdrm::RecorderSchedule schedule;
    schedule.snapshotRequests = 1;
    Start(schedule);
    ASSERT_TRUE(Eventually([] { return Recorder::Instance()->Collections() == 1; }));
    EXPECT_EQ(MostAtOnce(), 1);
    EXPECT_EQ(Asked(), (std::vector<std::string>{"H1", "FAIL", "CUT", "H2"}));
    EXPECT_EQ(Hubs(), (std::vector<std::string>{"H1", "H2"}));
}

TEST_F(Collector, AHungHubEndsAtTheDeadlineAndNoSecondCollectionRunsMeanwhile) {
    m_hungHub = "H1";
    qdrm::RecorderSchedule schedule;
    schedule.retry = 20ms;
    schedule.requestDeadline = 1000ms;
    Start(schedule);
    ASSERT_TRUE(Eventually([] { return Recorder::Instance()->Collections() == 1; }));
    EXPECT_EQ(m_discovers, 1);
    EXPECT_EQ(Hubs(), (std::vector<std::string>{"H2"}));
}

TEST_F(Collector, ARetryDueJustAsACollectionEndsStartsNoSecondOne) {
    // The retry timer is armed at every collection's start and fires all through a long
    // one; one handed to the pool as the collection ends must not start another before
    // the period.
    m_hungHub = "H1";
    qdrm::RecorderSchedule schedule;
    schedule.retry = 1ms;
    schedule.requestDeadline = 300ms;
    Start(schedule);
    ASSERT_TRUE(Eventually([] { return Recorder::Instance()->Collections() == 1; }));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(m_discovers, 1);
    EXPECT_EQ(Recorder::Instance()->Collections(), 1u);
}

TEST_F(Collector, NothingIsStoredOnceShutdownHasBegun) {
    for (const unsigned atOnce : {1u, 4u}) {
        SCOPED_TRACE(atOnce);
        {
            std::lock_guard lock(m_mutex);
            m_asked.clear();
        }
        m_slowAsked = false;
        m_slowHub = "H1";
        m_slowFor = 300ms;
        qdrm::RecorderSchedule schedule;
        schedule.snapshotRequests = atOnce;
        Start(schedule);
        ASSERT_TRUE(Eventually([&] { return m_slowAsked.load(); }));
        Recorder::Instance()->Shutdown();
        // Asked one by one, no hub after the slow one; asked together, the others were
        // answered too, and none of them is stored either.
        if (atOnce == 1) { EXPECT_EQ(Asked(), (std::vector<std::string>{"H1"})); }
        EXPECT_TRUE(Hubs().empty());
        Recorder::Destroy();
    }
}

// A service that takes a request and never answers holds up no stop: the request under
// way is cancelled, long before its deadline.
TEST_F(Collector, AStopCancelsARequestThatHangs) {
    m_hungHub = "H1";
    qdrm::RecorderSchedule schedule;
    schedule.snapshotRequests = 1;
    schedule.requestDeadline = 40s;
    Start(schedule);
    ASSERT_TRUE(Eventually([&] { return Asked() == std::vector<std::string>{"H1"}; }));
    auto stopped = std::async(std::launch::async, [] { Recorder::Instance()->Shutdown(); });
    EXPECT_EQ(stopped.wait_for(20s), std::future_status::ready);
    stopped.wait();
    EXPECT_EQ(Asked(), std::vector<std::string>{"H1"});
    EXPECT_TRUE(Hubs().empty());
}

// A service that is down fails every collection: that is logged when it starts and when
// it ends, not for each collection, nor by each failed request.
TEST_F(Collector, AServiceThatIsDownIsLoggedOnceAnEpisode) {
    const qdrm::test::HeldPort closed;
    const std::uint16_t port = closed.Port();
    ASSERT_NE(port, 0);
    m_log.Clear();
    qdrm::RecorderSchedule schedule;
    schedule.apiPort = port;
    schedule.firstCollection = schedule.retry = schedule.period = 10ms;
    Recorder::CreateOnce(File(), m_clock.Function(), schedule);
    ASSERT_TRUE(Eventually([] { return Recorder::Instance()->FailedCollections() >= 5; }));
    EXPECT_EQ(m_log.Matching("the hub API service did not answer").size(), 1u);
    EXPECT_TRUE(m_log.Matching("Failed to GET").empty());
    EXPECT_TRUE(m_log.Matching("Exception in recorder").empty());

    qdrm::test::FakeApiPeer service([this](const std::string& body) { return Answer(body); }, port);
    ASSERT_TRUE(Eventually([] { return Recorder::Instance()->Collections() >= 1; }));
    const auto over = m_log.Matching("the hub API service did not answer: over, after");
    EXPECT_EQ(over.size(), 1u);
    Recorder::Destroy();
}

// A snapshot the service refuses with an error, or that fails or comes damaged, is a
// sample lost: said when it starts, naming the hub and the service's answer, and counted,
// not logged again at each collection.
TEST_F(Collector, ALostSnapshotIsLoggedOnceAnEpisodeWithWhatTheServiceAnswered) {
    m_refusedHub = "H2";
    m_log.Clear();
    qdrm::RecorderSchedule schedule;
    schedule.period = 10ms;
    Start(schedule);
    // FAIL, CUT and H2 are lost at every collection.
    ASSERT_TRUE(Eventually([] { return Recorder::Instance()->Collections() >= 4; }));
    Recorder::Instance()->Shutdown();
    EXPECT_GE(Recorder::Instance()->LostSnapshots(), 3 * 4u);
    const auto lines = m_log.Matching("a hub's snapshot was lost");
    ASSERT_EQ(lines.size(), 1u);
    const auto refused = m_log.Matching(R"(H2: the service answered with an error: {"code":-10005,"message":"Invalid handle"})");
    const auto failed = m_log.Matching("FAIL: Failed to send request : 500");
    const auto cut = m_log.Matching("CUT: the snapshot does not inflate");
    // Whichever came first began the episode.
    EXPECT_EQ(refused.size() + failed.size() + cut.size(), 1u);
    EXPECT_TRUE(m_log.Matching("Exception in recorder").empty());
    EXPECT_EQ(Hubs(), (std::vector<std::string>{"H1"}));
}

// A card event that met a lock held past the busy time-out is kept by the database.
void KeepACardEvent(const std::filesystem::path& file, qdrm::test::LockHolder& holder) {
    ASSERT_TRUE(holder.Held());
    EXPECT_FALSE(Recorder::Instance()->Database()->OnRfidReceived("04A1", nullptr));
    EXPECT_TRUE(qdrm::test::CardEvents(file).empty());
}

// An event kept behind a lock is written at the stop once the lock is gone, even with no
// write after it.
TEST_F(Collector, AStopWritesTheEventsKeptBehindALockThatClearedMeanwhile) {
    auto& log = qdrm::test::CapturingAppender::Instance();
    Recorder::CreateOnce(File(), m_clock.Function(), qdrm::RecorderSchedule{});
    m_clock.Set(150);
    qdrm::test::LockHolder holder(File());
    KeepACardEvent(File(), holder);
    log.Clear();
    auto stopped = std::async(std::launch::async, [] { Recorder::Instance()->Shutdown(); });
    ASSERT_TRUE(Eventually([&] { return !log.Matching("Recorder::Shutdown").empty(); }));
    holder.Release();
    stopped.wait();
    EXPECT_EQ(qdrm::test::CardEvents(File()), std::vector<std::string>{"150 04A1"});
    EXPECT_TRUE(log.Matching("events lost").empty());
}

// A collection that stores no snapshot still writes the events kept before it.
TEST_F(Collector, ACollectionWithoutHubsWritesTheEventsKeptBehindALock) {
    m_discoverResult = "{}";
    qdrm::RecorderSchedule schedule;
    schedule.apiPort = m_peer.Port();
    schedule.firstCollection = schedule.period = 1h;
    Recorder::CreateOnce(File(), m_clock.Function(), schedule);
    m_clock.Set(150);
    {
        qdrm::test::LockHolder holder(File());
        KeepACardEvent(File(), holder);
    }
    Recorder::Instance()->CollectData();
    EXPECT_EQ(m_discovers, 1);
    EXPECT_EQ(qdrm::test::CardEvents(File()), std::vector<std::string>{"150 04A1"});
}

}  // namespace
