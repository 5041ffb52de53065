// The notification watcher against a stand-in API service that pushes scripted bytes:
// what it sends, how it cuts the stream into texts, what it records, and how it comes
// back after the service went away.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/resource.h>

#include <memory>

#include "CapturingAppender.h"
#include "Eventually.h"
#include "FakeApiPeer.h"
#include "LoopbackSocket.h"
#include "RecorderTestSupport.h"
#include "qdrmrecorder/NotificationWatcher.h"
#include "qdrmrecorder/db/RecorderDB.h"

namespace {

using namespace std::chrono_literals;
using qdrm::NotificationWatcher;
using qdrm::RecorderDB;
using qdrm::test::Eventually;
using qdrm::test::FakeApiPeer;
using qdrm::test::Reader;

std::string Attached(const std::string& serial, int port, const char* method = "usb-device-attached") {
    return std::string(R"({"jsonrpc":"2.0","method":")") + method +
           R"(","params":{"Manufacturer":"Google","Description":"Pixel","VID":6353,"PID":20199,"SerialNumber":")" +
           serial + R"(","HostSerial":"HUB1","HostPort":)" + std::to_string(port) + "}}";
}
std::string Card(const std::string& params, const char* method = "rfid-received") {
    return std::string(R"({"jsonrpc":"2.0","method":")") + method + R"(","params":)" + params + "}";
}
const std::string kSubscription =
    R"("method":"qdrm_notifications","params":["usb-device-attached","usb-device-detached","rfid-received",)"
    R"("rfid-removed","certificate-changed"]})";

// A peer on loopback that takes every connection and closes it at once, unanswered.
class ClosingPeer {
public:
    ClosingPeer() : m_listener(qdrm::test::ListenOnLoopback(0, m_port)) {
        if (m_listener >= 0) m_thread = std::thread([this] { Serve(); });
    }
    ~ClosingPeer() {
        m_stop = true;
        if (m_thread.joinable()) m_thread.join();
        if (m_listener >= 0) ::close(m_listener);
    }
    std::uint16_t Port() const { return m_listener >= 0 ? m_port : 0; }
    std::size_t Accepted() const { return m_accepted.load(); }

private:
    void Serve() {
        while (!m_stop) {
            const int fd = qdrm::test::AcceptWithin(m_listener, 20);
            if (fd < 0) continue;
            ::close(fd);
            ++m_accepted;
        }
    }

    std::uint16_t m_port = 0;
    int m_listener;
    std::atomic<bool> m_stop{false};
    std::atomic<std::size_t> m_accepted{0};
    std::thread m_thread;
};

class Watcher : public qdrm::test::DatabaseFixture, public ::testing::Test {
protected:
    void SetUp() override { m_db = std::make_shared<RecorderDB>(File(), m_clock.Function()); }
    void TearDown() override {
        if (m_watcher) m_watcher->Shutdown();
    }

    // A watcher connected to the peer and subscribed.
    void Start(std::size_t maxPendingText = NotificationWatcher::kMaxPendingText) {
        m_watcher = std::make_shared<NotificationWatcher>(m_db, m_peer->Port(), 20ms, maxPendingText);
        m_watcher->InitialiseApiNotification();
        ASSERT_TRUE(Subscribed(1));
    }
    bool Subscribed(std::size_t connections) {
        return Eventually([&] {
            return m_peer->RawConnections() == connections && m_peer->RawReceived().ends_with(kSubscription);
        });
    }
    // Every device and card event: name, device or card.
    std::vector<std::string> Events() {
        Reader reader(File());
        return reader.Column(
            "SELECT * FROM (SELECT n.Name || ' ' || d.SerialNumber FROM events e JOIN event_id n ON n.ID = e.EventID "
            "JOIN device d ON d.ID = e.DeviceID ORDER BY e.ID) UNION ALL SELECT * FROM (SELECT n.Name || ' ' || "
            "r.RFID FROM rfid_events r JOIN event_id n ON n.ID = r.EventID ORDER BY r.ID)");
    }
    ::testing::AssertionResult EventsAre(const std::vector<std::string>& expected) {
        if (Eventually([&] { return Events() == expected; })) return ::testing::AssertionSuccess();
        std::string actual;
        for (const std::string& event : Events()) actual += event + "; ";
        return ::testing::AssertionFailure() << "events: " << actual;
    }

    // The service's replies to the latest connection's two requests, whose ids follow
    // each other.
    bool Answer() {
        const std::string sent = m_peer->RawReceived();
        const std::string head = R"({"jsonrpc":"2.0","id":)";
        const std::size_t method = sent.rfind(R"(,"method":"qdrm_apiversion")");
        const std::size_t at = method == std::string::npos ? method : sent.rfind(head, method);
        if (at == std::string::npos) return false;
        const unsigned long id = std::stoul(sent.substr(at + head.size(), method - at - head.size()));
        return m_peer->Push(head + std::to_string(id) + R"(,"result":{"version":[1]}})" + head +
                            std::to_string(id + 1) + R"(,"result":true})");
    }
    // The lines of the watcher's connection fault: errors (its start and minute lines)
    // and the one of its end.
    struct Lines {
        std::size_t errors = 0, over = 0;
    };
    static Lines FaultLines() {
        Lines lines;
        for (const auto& entry :
             qdrm::test::CapturingAppender::Instance().Matching("NotificationWatcher::InitialiseApiNotification")) {
            if (entry.type == qdrm::lib::logger::level::Error) ++lines.errors;
            if (entry.message.find(": over, after ") != std::string::npos) ++lines.over;
        }
        return lines;
    }

    std::shared_ptr<RecorderDB> m_db;
    std::unique_ptr<FakeApiPeer> m_peer = std::make_unique<FakeApiPeer>();
    std::shared_ptr<NotificationWatcher> m_watcher;
};

TEST_F(Watcher, AnnouncesItselfAndSubscribesWithRequestsBackToBack) {
    Start();
    EXPECT_EQ(m_peer->RawReceived(),
              R"({"jsonrpc":"2.0","id":0,"method":"qdrm_apiversion","params":[true,"Recorder::NotificationWatcher"]})"
              R"({"jsonrpc":"2.0","id":1,)" + kSubscription);
}

TEST_F(Watcher, RecordsEveryTextOfASegmentAndATextSplitOverSegments) {
    Start();
    // Two notifications and a reply to the watcher's own request in one segment: both
    // notifications at once, the reply changes nothing.
    ASSERT_TRUE(m_peer->Push(Attached("DEV1", 1) + "\n" + R"({"jsonrpc":"2.0","id":1,"result":true})" +
                             Attached("DEV2", 2)));
    ASSERT_TRUE(EventsAre({"usb-device-attached DEV1", "usb-device-attached DEV2"}));

    const std::string split = Attached("DEV1", 1, "usb-device-detached");
    ASSERT_TRUE(m_peer->Push(split.substr(0, 40)));
    ASSERT_TRUE(m_peer->Push(split.substr(40) + Card("42") + Card("\"04A1\"") + Card("\"04A1\"", "rfid-removed")));
    EXPECT_TRUE(EventsAre({"usb-device-attached DEV1", "usb-device-attached DEV2", "usb-device-detached DEV1",
                           "rfid-received 04A1", "rfid-removed 04A1"}));
}

TEST_F(Watcher, AHeadThatCanNeverParseIsDroppedAndTheStreamGoesOn) {
    Start();
    ASSERT_TRUE(m_peer->Push("}garbage{\n" + Attached("DEV1", 1) + "{\"open"));
    ASSERT_TRUE(m_peer->Push("\":]" + Attached("DEV2", 2)));
    EXPECT_TRUE(EventsAre({"usb-device-attached DEV1", "usb-device-attached DEV2"}));
    EXPECT_EQ(m_watcher->Connections(), 1u);
}

TEST_F(Watcher, ATextBeyondTheLimitDropsTheConnectionAndANewOneRecords) {
    Start(1024);
    ASSERT_TRUE(m_peer->Push(R"({"jsonrpc":"2.0","method":"rfid-received","params":")" + std::string(4000, 'x')));
    ASSERT_TRUE(Subscribed(2));
    ASSERT_TRUE(m_peer->Push(Attached("DEV1", 1)));
    EXPECT_TRUE(EventsAre({"usb-device-attached DEV1"}));
}

TEST_F(Watcher, ComesBackAfterTheServiceRestartsAndCountsItsRequestsOn) {
    Start();
    const std::uint16_t port = m_peer->Port();
    m_peer.reset();
    // Refused connections meanwhile; the thread waits between them instead of spinning.
    rusage before{}, after{};
    ::getrusage(RUSAGE_SELF, &before);
    std::this_thread::sleep_for(500ms);
    ::getrusage(RUSAGE_SELF, &after);
    const auto micros = [](const rusage& usage) {
        return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000000 + usage.ru_utime.tv_usec +
               usage.ru_stime.tv_usec;
    };
    EXPECT_LT(micros(after) - micros(before), 250000);

    m_peer = std::make_unique<FakeApiPeer>(FakeApiPeer::Handler{}, port);
    ASSERT_NE(m_peer->Port(), 0);
    ASSERT_TRUE(Subscribed(1));
    EXPECT_TRUE(m_peer->RawReceived().starts_with(R"({"jsonrpc":"2.0","id":2,"method":"qdrm_apiversion")"))
        << m_peer->RawReceived();
    ASSERT_TRUE(m_peer->Push(Attached("DEV1", 1)));
    EXPECT_TRUE(EventsAre({"usb-device-attached DEV1"}));
}

TEST_F(Watcher, AServiceThatIsDownIsLoggedWhenItGoesAndWhenItIsBackNotAtEveryTry) {
    auto& log = qdrm::test::CapturingAppender::Instance();
    Start();
    const std::uint16_t port = m_peer->Port();
    log.Clear();
    m_peer.reset();
    const std::uint64_t tried = m_watcher->ConnectionAttempts();
    ASSERT_TRUE(Eventually([&] { return m_watcher->ConnectionAttempts() >= tried + 20; }));
    m_peer = std::make_unique<FakeApiPeer>(FakeApiPeer::Handler{}, port);
    ASSERT_NE(m_peer->Port(), 0);
    ASSERT_TRUE(Subscribed(1));
    ASSERT_TRUE(Answer());
    ASSERT_TRUE(Eventually([&] { return FaultLines().over == 1; }));
    EXPECT_EQ(FaultLines().errors, 1u);
}

// A peer that takes every connection and closes it at once is the same fault as one that
// refuses them: one line when it starts, none per try, and it is over only once the
// service answers; the tries come further and further apart meanwhile.
TEST_F(Watcher, APeerThatClosesUnansweredIsOneFaultUntilTheServiceAnswers) {
    auto& log = qdrm::test::CapturingAppender::Instance();
    log.Clear();
    auto closing = std::make_unique<ClosingPeer>();
    ASSERT_NE(closing->Port(), 0);
    m_watcher = std::make_shared<NotificationWatcher>(m_db, closing->Port(), 20ms);
    m_watcher->InitialiseApiNotification();
    ASSERT_TRUE(Eventually([&] { return closing->Accepted() >= 4; }));
    EXPECT_GT(m_watcher->ReconnectWait(), 20ms);
    EXPECT_EQ(FaultLines().errors, 1u);
    EXPECT_EQ(FaultLines().over, 0u);

    const std::uint16_t port = closing->Port();
    closing.reset();
    m_peer = std::make_unique<FakeApiPeer>(FakeApiPeer::Handler{}, port);
    ASSERT_NE(m_peer->Port(), 0);
    ASSERT_TRUE(Subscribed(1));
    // Connected and subscribed, not yet answered: the fault goes on.
    ASSERT_TRUE(m_peer->Push(Attached("DEV1", 1)));
    ASSERT_TRUE(EventsAre({"usb-device-attached DEV1"}));
    EXPECT_EQ(FaultLines().over, 0u);
    ASSERT_TRUE(Answer());
    ASSERT_TRUE(Eventually([&] { return FaultLines().over == 1; }));
    ASSERT_TRUE(m_peer->Push(Attached("DEV2", 2)));
    ASSERT_TRUE(EventsAre({"usb-device-attached DEV1", "usb-device-attached DEV2"}));
    EXPECT_EQ(FaultLines().errors, 1u);
    EXPECT_EQ(FaultLines().over, 1u);
}

// Another process holds the database's write lock for longer than any wait: the watcher
// still takes every notification as it comes, each with the time it came at, and they
// are written once the lock is gone.
TEST_F(Watcher, NotificationsAreTakenAsTheyComeWhileAnotherProcessHoldsTheDatabase) {
    // Each reading of the clock is a second after the one before: a card's time tells
    // which reading it got.
    auto readings = std::make_shared<std::atomic<std::int64_t>>(0);
    m_db = std::make_shared<RecorderDB>(File(), [readings] { return 100 + (*readings)++; }, std::chrono::minutes(10));
    qdrm::test::LockHolder holder(File());
    ASSERT_TRUE(holder.Held());
    Start();
    for (const char* card : {"A1", "A2", "A3"}) ASSERT_TRUE(m_peer->Push(Card(std::string("\"") + card + "\"")));
    EXPECT_TRUE(Eventually([&] { return readings->load() == 3; })) << readings->load() << " taken";
    holder.Release();
    EXPECT_TRUE(Eventually([&] {
        return qdrm::test::CardEvents(File()) == std::vector<std::string>{"100 A1", "101 A2", "102 A3"};
    }));
}

TEST_F(Watcher, NothingIsRecordedAfterShutdown) {
    Start();
    m_watcher->Shutdown();
    m_peer->Push(Attached("DEV1", 1));
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(Events().empty());
}

}  // namespace
