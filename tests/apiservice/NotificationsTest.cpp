// Clients subscribed to the real service's notifications, over raw TCP and WebSocket,
// while the simulated rack changes: hubs unplugged and silenced, devices attached to hub
// ports, cards held to an RFID reader.
#include <deque>
#include <memory>
#include <optional>
#include <string>

#include "HttpTestClient.h"
#include "JsonStreamClient.h"
#include "ProcessUsage.h"
#include "RackService.h"
#include "RunningService.h"
#include "WebSocketTestClient.h"
#include "qdrmlib/json/JsonFile.h"
#include "qdrmlib/json/JsonText.h"

namespace qdrm::test {
namespace {

// One subscriber: texts sent and received over a raw JSON stream or a WebSocket.
class Subscriber {
public:
    // `receiveBuffer`: a small socket receive buffer, for a client that will not read.
    Subscriber(std::uint16_t port, bool webSocket, int receiveBuffer = 0) {
        if (webSocket)
            m_ws = std::make_unique<WebSocketTestClient>(port, "jsonrpc", nullptr, true, receiveBuffer);
        else
            m_stream = std::make_unique<JsonStreamClient>(port, "127.0.0.1", receiveBuffer);
    }
    bool Connected() const { return m_ws ? m_ws->Open() : m_stream->Connected(); }

    // Asks for the kinds; true once the answer (to id 1) came with "result" true.
    bool Subscribe(const std::string& kinds) {
        if (!Send(R"({"jsonrpc":"2.0","id":1,"method":"qdrm_notifications","params":)" + kinds + "}")) return false;
        return Next([](const rapidjson::Document& text) { return text.HasMember("id"); }) ==
               R"({"jsonrpc":"2.0","id":1,"result":true})";
    }
    // The next notification of `method` for which `wanted` holds (others are passed
    // over), as compact text; empty when none came in time.
    template <typename Wanted>
    std::string Notification(const std::string& method, Wanted wanted, std::chrono::seconds limit = 30s) {
        return Next(
            [&](const rapidjson::Document& text) {
                return text.IsObject() && !text.HasMember("id") && text.HasMember("method") &&
                       text["method"].IsString() && method == text["method"].GetString() && wanted(text);
            },
            limit);
    }
    std::string Notification(const std::string& method) {
        return Notification(method, [](const rapidjson::Document&) { return true; });
    }
    // Sends a batch of requests; its answer (an array), as compact text.
    std::string Batch(const std::string& requests) {
        if (!Send(requests)) return {};
        return Next([](const rapidjson::Document& text) { return text.IsArray(); });
    }
    // Takes `count` notifications of `method` off the connection; how many came in time.
    std::size_t Skip(const std::string& method, std::size_t count) {
        std::size_t taken = 0;
        while (taken < count && !Notification(method).empty()) ++taken;
        return taken;
    }
    // Reads what is left until the service ends the connection; false when it stays open.
    bool EndedByService() {
        if (m_ws) {
            while (m_ws->Read(5s)) {
            }
            return static_cast<bool>(m_ws->LastError());
        }
        while (m_stream->Next(5s)) {
        }
        const auto error = m_stream->LastError();
        return error == boost::asio::error::eof || error == boost::asio::error::connection_reset;
    }

private:
    bool Send(const std::string& text) { return m_ws ? m_ws->Send(text) : m_stream->Send(text); }
    // The first text for which `wanted` holds, of those passed over before first; the
    // texts passed over now are kept for later.
    template <typename Wanted>
    std::string Next(Wanted wanted, std::chrono::seconds limit = 30s) {
        for (auto it = m_passedOver.begin(); it != m_passedOver.end(); ++it) {
            rapidjson::Document document;
            if (json::ParseJSONFileText(document, *it) && wanted(document)) {
                const std::string text = *it;
                m_passedOver.erase(it);
                return text;
            }
        }
        const auto until = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < until) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            const std::optional<std::string> text = m_ws ? m_ws->Read(left) : m_stream->Next(left);
            if (!text) return {};
            rapidjson::Document document;
            if (!json::ParseJSONFileText(document, *text)) continue;
            if (wanted(document)) return json::ToString(document, false);
            m_passedOver.push_back(json::ToString(document, false));
        }
        return {};
    }

    std::unique_ptr<WebSocketTestClient> m_ws;
    std::unique_ptr<JsonStreamClient> m_stream;
    std::deque<std::string> m_passedOver;
};

rapidjson::Document Parsed(const std::string& text) {
    rapidjson::Document document;
    json::ParseJSONFileText(document, text);
    return document;
}

class Notifications : public RackService, public ::testing::WithParamInterface<bool> {
protected:
    Notifications() {
        m_hubs = 2;
        m_portsPerHub = 8;
        // What the clients were sent, for a test that fails.
        m_logSections = "api.core.discovery\napi.client\n";
    }
    void SetUp() override {
        RackService::SetUp();
        if (HasFatalFailure()) return;
        // The hubs are listed as soon as they are found: the test starts once a listing
        // shows every one read.
        ASSERT_TRUE(Eventually([&] {
            const std::string log = Log();
            const std::size_t listing = log.rfind("Auto discovered devices:");
            if (listing == std::string::npos) return false;
            const std::string last = log.substr(listing);
            return Count(last, ") on ") >= m_hubs && Count(last, "(not ready)") == 0;
        }, 60s)) << Log();
        // Every hub is open and read: a hub that fails while discovery still opens it is
        // not reported dead, and a loaded machine may open the second one late.
        ASSERT_TRUE(Eventually([&] { return Count(Result("qdrm_discover", R"(["all"])"), R"("Status":"active")") == m_hubs; },
                               60s))
            << Result("qdrm_discover", R"(["all"])");
    }
    std::unique_ptr<Subscriber> Subscribed(const std::string& kinds) {
        auto client = std::make_unique<Subscriber>(m_port, GetParam());
        EXPECT_TRUE(client->Connected());
        EXPECT_TRUE(client->Subscribe(kinds));
        return client;
    }
    // The "result" of one request over HTTP, as compact text.
    std::string Result(const std::string& method, const std::string& params) {
        HttpTestClient client(m_port);
        auto request = HttpTestClient::Get("/");
        request.set(boost::beast::http::field::content_type, "application/json");
        request.body() = R"({"jsonrpc":"2.0","id":1,"method":")" + method + R"(","params":)" + params + "}";
        const auto answer = client.RoundTrip(request);
        const rapidjson::Document reply = Parsed(answer ? answer->body() : "");
        return reply.IsObject() && reply.HasMember("result") ? json::ToString(reply["result"], false) : "<none>";
    }
};

bool HasMember(const rapidjson::Document& text, const char* name) {
    return text.HasMember("params") && text["params"].IsObject() && text["params"].HasMember(name);
}
std::string Param(const rapidjson::Document& text, const char* name) {
    return HasMember(text, name) ? json::ToString(text["params"][name], false) : "<absent>";
}

TEST_P(Notifications, DiscoverChangedWhenTheRackUnplugsAndReplugsAHub) {
    auto client = Subscribed(R"(["discover-changed"])");
    ASSERT_EQ(Tell("unplug 2").rfind("ok", 0), 0u);
    const std::string gone = client->Notification("discover-changed", [](const rapidjson::Document& text) {
        return Param(text, "SIM00002") == R"("missing")";
    });
    ASSERT_FALSE(gone.empty());
    EXPECT_EQ(Param(Parsed(gone), "SIM00001"), R"("active")") << gone;
    ASSERT_EQ(Tell("plug 2").rfind("ok", 0), 0u);
    EXPECT_FALSE(client->Notification("discover-changed", [](const rapidjson::Document& text) {
                           return Param(text, "SIM00002") != R"("missing")";
                       }).empty());
}

TEST_P(Notifications, DeadHubChangedWhenAHubStopsAnsweringAndWhenItAnswersAgain) {
    auto client = Subscribed(R"(["dead-hub-changed"])");
    ASSERT_EQ(Tell("close 2"), "ok");
    const std::string dead = client->Notification("dead-hub-changed", [](const rapidjson::Document& text) {
        return Param(text, "IsDead") == "true";
    });
    ASSERT_FALSE(dead.empty()) << Log();
    const rapidjson::Document report = Parsed(dead);
    EXPECT_EQ(Param(report, "SerialPort"), "\"" + m_ports[1] + "\"");
    EXPECT_EQ(Param(report, "SerialNumber"), R"("SIM00002")");
    EXPECT_TRUE(HasMember(report, "Hardware")) << dead;
    EXPECT_FALSE(HasMember(report, "LCDPanel")) << dead;

    ASSERT_EQ(Tell("open 2").rfind("ok", 0), 0u);
    EXPECT_FALSE(client->Notification("dead-hub-changed", [](const rapidjson::Document& text) {
                           return Param(text, "IsDead") == "false";
                       }).empty());
}

TEST_P(Notifications, DeadHubsAreReportedToEverySubscriberWhenOneSubscribes) {
    auto first = Subscribed(R"(["dead-hub-changed"])");
    ASSERT_EQ(Tell("close 1"), "ok");
    ASSERT_FALSE(first->Notification("dead-hub-changed", [](const rapidjson::Document& text) {
                          return Param(text, "IsDead") == "true";
                      }).empty());
    // A newcomer hears of the hub that is dead now, and so does the first subscriber.
    auto second = Subscribed(R"(["dead-hub-changed", "usb-changed"])");
    const std::string report = second->Notification("dead-hub-changed");
    ASSERT_FALSE(report.empty());
    EXPECT_EQ(Param(Parsed(report), "IsDead"), "true");
    EXPECT_TRUE(HasMember(Parsed(report), "ConnectionErrorCode")) << report;
    EXPECT_FALSE(first->Notification("dead-hub-changed", [](const rapidjson::Document& text) {
                           return Param(text, "IsDead") == "true";
                       }).empty()) << Log();
}

TEST_P(Notifications, UsbDevicesAttachedAndDetachedNameTheHubAndPort) {
    auto client = Subscribed(R"(["usb-device-attached", "usb-device-detached", "usb-changed"])");
    ASSERT_EQ(Tell("attach 1 3 android 18d1 4ee7 PHONE1 Pixel"), "ok");
    auto phone = [](const rapidjson::Document& text) { return Param(text, "SerialNumber") == R"("PHONE1")"; };
    const std::string attached = client->Notification("usb-device-attached", phone);
    ASSERT_FALSE(attached.empty()) << Log();
    const rapidjson::Document report = Parsed(attached);
    EXPECT_EQ(Param(report, "VID"), "6353");
    EXPECT_EQ(Param(report, "PID"), "20199");
    EXPECT_EQ(Param(report, "Description"), R"("Pixel")");
    EXPECT_EQ(Param(report, "HostSerial"), R"("SIM00001")");
    EXPECT_EQ(Param(report, "HostPort"), "3");
    EXPECT_EQ(Param(report, "HostDevice"), "\"" + m_ports[0] + "\"");
    EXPECT_EQ(Param(report, "HostDescription"), R"("Velquor8S")");
    // A change of the tree comes without any "params".
    EXPECT_EQ(client->Notification("usb-changed"), R"({"jsonrpc":"2.0","method":"usb-changed"})");

    ASSERT_EQ(Tell("detach 1 3"), "ok");
    const std::string detached = client->Notification("usb-device-detached", phone);
    ASSERT_FALSE(detached.empty());
    EXPECT_EQ(Param(Parsed(detached), "HostSerial"), R"("SIM00001")");
    EXPECT_EQ(Param(Parsed(detached), "HostPort"), "3");
}

// A hub that leaves the USB tree takes its devices with it: each one's detach still names
// the hub and the port it was on, and each comes back attached with the hub.
TEST_P(Notifications, ADeviceThatLeavesWithItsHubIsDetachedFromItsPort) {
    auto client = Subscribed(R"(["usb-device-attached", "usb-device-detached"])");
    ASSERT_EQ(Tell("attach 2 5 drive 0781 5581 DRIVE1 Ultra"), "ok");
    auto drive = [](const rapidjson::Document& text) { return Param(text, "SerialNumber") == R"("DRIVE1")"; };
    ASSERT_FALSE(client->Notification("usb-device-attached", drive).empty()) << Log();

    ASSERT_EQ(Tell("unplug 2").rfind("ok", 0), 0u);
    const std::string detached = client->Notification("usb-device-detached", drive);
    ASSERT_FALSE(detached.empty()) << Log();
    EXPECT_EQ(Param(Parsed(detached), "HostSerial"), R"("SIM00002")") << detached;
    EXPECT_EQ(Param(Parsed(detached), "HostPort"), "5") << detached;

    ASSERT_EQ(Tell("plug 2").rfind("ok", 0), 0u);
    EXPECT_FALSE(client->Notification("usb-device-attached", drive).empty()) << Log();
}

TEST_P(Notifications, CardsOfASimulatedReaderWhileSomeoneListens) {
    ASSERT_EQ(Tell("attach 2 4 rfid"), "ok");
    // Nobody listens: the reader's port stays closed, and no hub names a reader.
    ASSERT_TRUE(LogShows("Notify ADD : 20240000")) << Log();
    EXPECT_EQ(Tell("reader 2 4"), "closed");
    EXPECT_EQ(Result("qdrm_connection_get", R"(["SIM00001", "RFIDStatus"])"), "false");

    auto client = Subscribed(R"(["rfid-received", "rfid-removed"])");
    auto other = Subscribed(R"(["rfid-received"])");
    ASSERT_TRUE(Eventually([&] { return Tell("reader 2 4") == "open"; }));
    EXPECT_EQ(Result("qdrm_connection_get", R"(["SIM00001", "RFIDStatus"])").rfind(R"("RFIDeas Serial on /dev/)", 0),
              0u);
    ASSERT_EQ(Tell("card 2 4 12345"), "ok");
    EXPECT_EQ(client->Notification("rfid-received"), R"({"jsonrpc":"2.0","method":"rfid-received","params":"12345"})");
    EXPECT_EQ(other->Notification("rfid-received"), R"({"jsonrpc":"2.0","method":"rfid-received","params":"12345"})");
    ASSERT_EQ(Tell("card 2 4 off"), "ok");
    EXPECT_EQ(client->Notification("rfid-removed"), R"({"jsonrpc":"2.0","method":"rfid-removed","params":"12345"})");

    // The port closes when the last subscriber to cards leaves.
    ASSERT_TRUE(client->Subscribe("[]"));
    EXPECT_EQ(Tell("reader 2 4"), "open");
    other.reset();
    EXPECT_TRUE(Eventually([&] { return Tell("reader 2 4") == "closed"; }));
    EXPECT_EQ(Result("qdrm_connection_get", R"(["SIM00001", "RFIDStatus"])"), "false");
}

INSTANTIATE_TEST_SUITE_P(RawAndWebSocket, Notifications, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "WebSocket" : "Raw"; });

// Hubs that nobody holds open close a few seconds after discovery. A change of the rack
// then reaches subscribers without waiting on each idle hub (5 s each, 25 s here).
class IdleHubs : public Notifications {
protected:
    IdleHubs() {
        m_hubs = 6;
        m_portsPerHub = 4;
        m_logSections += "api.hub\n";
    }
};

TEST_P(IdleHubs, ARackChangeReachesSubscribersWithoutWaitingForTheIdleHubs) {
    ASSERT_TRUE(Eventually([&] { return Count(Log(), "LocalDevice::DoDeactivate()") >= m_hubs; }, 60s)) << Log();
    auto client = Subscribed(R"(["discover-changed"])");
    ASSERT_EQ(Tell("unplug 2").rfind("ok", 0), 0u);
    EXPECT_FALSE(client->Notification("discover-changed", [](const rapidjson::Document& text) {
                           return Param(text, "SIM00002") == R"("missing")";
                       }, 15s).empty());
}

INSTANTIATE_TEST_SUITE_P(Raw, IdleHubs, ::testing::Values(false));

// A subscriber that never reads is cut off, with one warning, once the texts waiting for
// it pass the service's limit; the others get every notification, and the service's memory
// does not grow with what keeps coming for the silent one. Over raw TCP only: a WebSocket
// deflates these alike reports so well that the kernel's socket buffers would take a few
// hundred thousand of them first (the server's tests cut a silent WebSocket client).
class SilentSubscriber : public Notifications {
protected:
    // A lower limit than the default 64 MiB, reached in a few seconds. Without the
    // debug lines of what each client is sent: tens of thousands of reports would make
    // the log, read after every batch, megabytes long.
    SilentSubscriber() {
        m_settings = R"({"client-queue-limit-mib": 4})";
        m_logSections = "api.core.discovery\n";
    }
};

TEST_P(SilentSubscriber, IsCutOffAndTheServiceMemoryStaysFlat) {
    ASSERT_EQ(Tell("close 1"), "ok");
    Subscriber stuck(m_port, GetParam(), 4096);
    ASSERT_TRUE(stuck.Connected());
    ASSERT_TRUE(stuck.Subscribe(R"(["dead-hub-changed"])"));
    // The driver sends its batches over a WebSocket: the raw stream reads requests in
    // small pieces.
    auto driver = std::make_unique<Subscriber>(m_port, true);
    ASSERT_TRUE(driver->Subscribe(R"(["dead-hub-changed"])"));
    ASSERT_FALSE(driver->Notification("dead-hub-changed", [](const rapidjson::Document& text) {
                           return Param(text, "IsDead") == "true";
                       }).empty()) << Log();
    // Every change of a mask that keeps "dead-hub-changed" reports the dead hub again to
    // every subscriber: a batch of 100 changes brings 100 reports to each.
    std::string batch = "[";
    for (int i = 0; i < 100; ++i)
        batch += std::string(i ? "," : "") + R"({"jsonrpc":"2.0","id":)" + std::to_string(i + 1) +
                 R"(,"method":"qdrm_notifications","params":)" +
                 (i % 2 ? R"(["dead-hub-changed"]})" : R"(["dead-hub-changed","over-temperature"]})");
    batch += "]";
    auto flood = [&] {
        ASSERT_EQ(driver->Batch(batch).rfind(R"([{"jsonrpc":"2.0","id":1,"result":true})", 0), 0u);
        ASSERT_EQ(driver->Skip("dead-hub-changed", 100), 100u);
    };
    // The cuts the log reports, each naming its client; not the line that ends the episode a
    // quiet minute after the cut, which a slow machine reaches before the test ends.
    auto cut = [&] { return Count(Log(), "wait for a peer that does not read them: ["); };

    // 4 MiB wait for the silent client after some 12,000 reports.
    int batches = 0;
    for (; batches < 500 && cut() == 0; ++batches) {
        flood();
        if (HasFatalFailure()) return;
    }
    ASSERT_EQ(cut(), 1u) << "after " << batches << " batches";
    EXPECT_TRUE(stuck.EndedByService());
    // Half as many reports again: were they kept for the silent client, 2 MiB more.
    const double atCut = ResidentMiB(m_service->Pid());
    for (int i = 0; i < batches / 2; ++i) {
        flood();
        if (HasFatalFailure()) return;
    }
    if (!kSanitizedAllocator) {
        EXPECT_LT(ResidentMiB(m_service->Pid()) - atCut, 1.5);
    }
    EXPECT_EQ(cut(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Raw, SilentSubscriber, ::testing::Values(false));

}  // namespace
}  // namespace qdrm::test
