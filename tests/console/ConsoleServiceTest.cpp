// The status console of the real service against a rack of simulated hubs: the page
// under the real telnet client, the answer to a browser and the refusal of any other
// HTTP request, and the cloud sections against the test cloud.
#include <algorithm>
#include <atomic>
#include <thread>

#include "ConsoleClient.h"
#include "DeviceControlBytes.h"
#include "FakeAdbServer.h"
#include "RackService.h"
#include "TestCloud.h"

namespace qdrm::test {
namespace {

class ConsoleService : public RackService {
protected:
    ConsoleService() { m_portsPerHub = 4; }
    void SetUp() override {
        m_telnetPort = std::to_string(m_consolePort = Hold());
        ASSERT_NE(m_consolePort, 0);
        RackService::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_TRUE(Eventually([&] { return ConsoleClient(m_consolePort).Connected(); })) << Log();
    }

    // Runs an expect script of the console tests with the console's port and `arguments`.
    std::string Expect(const std::string& script, std::vector<std::string> arguments) {
        std::vector<std::string> argv{"/usr/bin/expect", "-f", std::string(QDRM_CONSOLE_SCRIPTS) + "/" + script,
                                      std::to_string(m_consolePort)};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        return ChildProcess::OutputOf(argv, 120s);
    }

    // A telnet client that has answered the option negotiation, so its keys count, in a
    // window of `width` x `height` wide enough for the hubs' lines (the first size report
    // is the terminal's own, which the console drops).
    std::unique_ptr<ConsoleClient> Telnet(int width = 200, int height = 24) {
        const auto naws = [](int columns, int rows) {
            return std::string("\xFF\xFA\x1F") + static_cast<char>(columns >> 8) + static_cast<char>(columns & 0xFF) +
                   static_cast<char>(rows >> 8) + static_cast<char>(rows & 0xFF) + "\xFF\xF0";
        };
        auto client = std::make_unique<ConsoleClient>(m_consolePort);
        client->Send("\xFF\xFD\x01\xFF\xFD\x03" + naws(1, 1) + naws(width, height));
        EXPECT_TRUE(client->WaitFor("Discovered Hubs:")) << client->Received();
        return client;
    }

    // A telnet client whose window takes the whole page, with every section expanded.
    std::unique_ptr<ConsoleClient> WholePage() {
        auto client = Telnet(300, 400);
        client->Send("\x1bOC");
        return client;
    }

    // Moves the selection to the second hub's line, after the first hub's line and its
    // four ports, and forgets what the client received until then.
    static void SelectSecondHub(ConsoleClient& telnet) {
        for (int i = 0; i < 6; ++i) telnet.Send("\x1b[B");
        ASSERT_TRUE(telnet.WaitFor("\x1b[7m\x1b[39m\x1b[11;1H"))
            << telnet.Received().substr(telnet.Received().size() - std::min<std::size_t>(telnet.Received().size(), 3000));
        telnet.Forget();
    }

    // A telnet client in the command line of the second hub, which nobody held before:
    // Enter on the hub's line shows its prompt.
    void OpenSecondHubsCommandLine(std::unique_ptr<ConsoleClient>& client) {
        ASSERT_TRUE(LogShows("Auto discovered devices:")) << Log();
        // Discovery lets go of a hub nobody holds.
        ASSERT_TRUE(Eventually([&] { return Openers(m_ports[1]) == 0; })) << m_ports[1];
        client = Telnet();
        ConsoleClient& telnet = *client;
        telnet.Send(" ");
        ASSERT_TRUE(telnet.WaitFor("(Enter to open)"));
        ASSERT_NO_FATAL_FAILURE(SelectSecondHub(telnet));
        telnet.Send("\r");
        ASSERT_TRUE(telnet.WaitFor(">> ")) << telnet.Received();
    }

    // A JSON-RPC call over HTTP with curl; the answer's body.
    std::string Call(const std::string& method, const std::string& params) {
        // The service takes JSON-RPC as the body of a GET of "/".
        return ChildProcess::OutputOf({"/usr/bin/curl", "-s", "--max-time", "20", "-X", "GET", "-H", "Content-Type: application/json",
                                       "-d",
                                       R"({"jsonrpc":"2.0","id":1,"method":")" + method + R"(","params":)" + params + "}",
                                       "http://127.0.0.1:" + std::to_string(m_port) + "/"},
                                      30s);
    }

    // How many open descriptors of any process refer to the terminal at `path`.
    static int Openers(const std::string& path) {
        int count = 0;
        for (const auto& process : std::filesystem::directory_iterator("/proc")) {
            const std::string name = process.path().filename();
            if (name.find_first_not_of("0123456789") != std::string::npos) continue;
            count += OpenersIn(process.path(), path);
        }
        return count;
    }
    // The same for the service alone, where both the command line and the link live: what
    // a watcher samples every few milliseconds, where a look through every process of a
    // busy machine would take a core.
    int ServiceOpeners(const std::string& path) const {
        return OpenersIn("/proc/" + std::to_string(m_service->Pid()), path);
    }
    static int OpenersIn(const std::filesystem::path& process, const std::string& path) {
        int count = 0;
        std::error_code error;
        for (const auto& fd : std::filesystem::directory_iterator(process / "fd", error)) {
            std::error_code linkError;
            if (std::filesystem::read_symlink(fd.path(), linkError) == path) ++count;
        }
        return count;
    }

    std::uint16_t m_consolePort = 0;
};

TEST_F(ConsoleService, TelnetSeesTheHeaderAndTheSectionsMovesExpandsAndCollapses) {
    const std::string output = Expect("page-keys.exp", {"4"});
    EXPECT_NE(output.find("\nPASSED"), std::string::npos) << output.substr(output.size() - std::min<std::size_t>(output.size(), 3000));
}

TEST_F(ConsoleService, AnswersABrowserAndIgnoresAPostShapedFirstPacket) {
    const std::string answer =
        ChildProcess::OutputOf({"/bin/sh", "-c",
                                "printf 'GET / HTTP/1.0\\r\\n\\r\\n' | /usr/bin/socat -t1 - TCP:127.0.0.1:" +
                                    std::to_string(m_consolePort)},
                               20s);
    // The option negotiation (and a first page, when a pass came first) went out on
    // connect, before the request came.
    const std::size_t head = answer.find("HTTP/1.1 200 OK\r\n");
    ASSERT_NE(head, std::string::npos) << answer;
    EXPECT_NE(answer.find("\r\nContent-Length: 39\r\n", head), std::string::npos) << answer;
    // The tool's output loses its last line feed.
    EXPECT_EQ(answer.substr(answer.find("\r\n\r\n", head)),
              "\r\n\r\nQuendariumApiService Telnet Interface\r")
        << answer;

    // A form posted here by a web page: its body would be keys (a blank expands the
    // section under the cursor). The connection closes with no section expanded.
    ConsoleClient post(m_consolePort);
    ASSERT_TRUE(post.Connected());
    post.Send("POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 3\r\n\r\n   ");
    EXPECT_TRUE(post.WaitForClose());
    EXPECT_EQ(post.Received().find("\xE2\x96\xBC"), std::string::npos) << "a section was expanded";
    EXPECT_EQ(post.Received().find("HTTP/1.1"), std::string::npos);
}

TEST_F(ConsoleService, TelnetSetsAPortModeLocksAHubAndOpensAnIdleHubsCommandLine) {
    ASSERT_TRUE(LogShows("Auto discovered devices:")) << Log();
    // A client holds the first hub open, so its link is connected.
    const std::string opened = Call("qdrm_connection_open", R"(["SIM00001"])");
    ASSERT_NE(opened.find("\"result\""), std::string::npos) << opened;
    Tell("hub 1 clear-commands");

    const std::string output = Expect("hub-keys.exp", {});
    EXPECT_NE(output.find("\nPASSED"), std::string::npos)
        << output.substr(output.size() - std::min<std::size_t>(output.size(), 3000));
    EXPECT_TRUE(Eventually([&] { return TellAll("hub 1 commands").find("mode o 3\n") != std::string::npos; }))
        << TellAll("hub 1 commands");
}

// The command line of a hub and the service's own link never hold the hub's port at
// the same time: a client that opens the hub meanwhile waits until the user leaves.
TEST_F(ConsoleService, AHubsCommandLineAndTheServicesLinkNeverOpenThePortTogether) {
    const std::string port = m_ports[1];
    std::unique_ptr<ConsoleClient> telnet;
    ASSERT_NO_FATAL_FAILURE(OpenSecondHubsCommandLine(telnet));
    EXPECT_EQ(Openers(port), 1);

    std::atomic<int> most{0};
    std::atomic<bool> watching{true};
    std::thread watcher([&] {
        while (watching.load()) {
            const int now = ServiceOpeners(port);
            if (now > most.load()) most.store(now);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    // A client opens the hub: the service's link finds the port taken and keeps trying.
    const std::string opened = Call("qdrm_connection_open", R"(["SIM00002"])");
    EXPECT_TRUE(LogShows("Could not connect to serial : Device or resource busy")) << Log();
    Tell("hub 2 clear-commands");
    telnet->Forget();
    telnet->Send("\x1b");
    ASSERT_TRUE(telnet->WaitFor("Discovered Hubs:")) << telnet->Received();
    // Once the user has left, the service's link takes the port and reads the hub.
    EXPECT_TRUE(Eventually([&] { return TellAll("hub 2 commands").find("state\n") != std::string::npos; }))
        << opened;
    EXPECT_EQ(Openers(port), 1);
    watching.store(false);
    watcher.join();
    EXPECT_EQ(most.load(), 1) << opened;
}

// A locked hub's port belongs to the program it was locked for: Enter on its line says
// so and leaves its terminal closed, and ESC brings the page back.
TEST_F(ConsoleService, EnterOnALockedHubLeavesItsTerminalClosed) {
    const std::string port = m_ports[1];
    ASSERT_TRUE(LogShows("Auto discovered devices:")) << Log();
    const std::string locked = Call("qdrm_connection_closeandlock", R"(["SIM00002"])");
    ASSERT_NE(locked.find(R"("result": true)"), std::string::npos) << locked;
    ASSERT_TRUE(Eventually([&] { return Openers(port) == 0; })) << port;

    std::atomic<int> most{0};
    std::atomic<bool> watching{true};
    std::thread watcher([&] {
        while (watching.load()) {
            most.store(std::max(most.load(), ServiceOpeners(port)));
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    auto client = Telnet();
    ConsoleClient& telnet = *client;
    telnet.Send(" ");
    ASSERT_TRUE(telnet.WaitFor("LOCKED")) << telnet.Received();
    ASSERT_NO_FATAL_FAILURE(SelectSecondHub(telnet));
    telnet.Send("\r");
    EXPECT_TRUE(telnet.WaitFor("its port stays closed")) << telnet.Received();
    // Keys typed meanwhile reach no hub prompt.
    telnet.Send("\r");
    EXPECT_FALSE(telnet.WaitFor(">> ", std::chrono::seconds(2))) << telnet.Received();
    telnet.Forget();
    telnet.Send("\x1b");
    EXPECT_TRUE(telnet.WaitFor("Discovered Hubs:")) << telnet.Received();
    watching.store(false);
    watcher.join();
    EXPECT_EQ(most.load(), 0) << "the locked hub's terminal was opened";
    EXPECT_EQ(Openers(port), 0);

    // Unlocked, the hub's command line opens; locked meanwhile, its port is given back.
    const std::string unlocked = Call("qdrm_connection_unlock", R"(["SIM00002"])");
    ASSERT_NE(unlocked.find(R"("result": true)"), std::string::npos) << unlocked;
    ASSERT_TRUE(Eventually([&] { return Openers(port) == 0; })) << "discovery lets go of a hub nobody holds";
    telnet.Forget();
    telnet.Send("\r");
    ASSERT_TRUE(telnet.WaitFor(">> ")) << telnet.Received();
    EXPECT_EQ(Openers(port), 1);
    telnet.Forget();
    const std::string relocked = Call("qdrm_connection_closeandlock", R"(["SIM00002"])");
    ASSERT_NE(relocked.find(R"("result": true)"), std::string::npos) << relocked;
    EXPECT_TRUE(telnet.WaitFor("its port stays closed")) << telnet.Received();
    EXPECT_TRUE(Eventually([&] { return Openers(port) == 0; })) << "the command line kept the locked hub's port";
}

// A user who quits telnet inside a hub's command line gives the hub back: the service's
// link, kept waiting meanwhile, takes the port and reads the hub.
TEST_F(ConsoleService, AClientThatClosesInsideAHubsCommandLineGivesTheHubBack) {
    std::unique_ptr<ConsoleClient> telnet;
    ASSERT_NO_FATAL_FAILURE(OpenSecondHubsCommandLine(telnet));
    const std::string opened = Call("qdrm_connection_open", R"(["SIM00002"])");
    ASSERT_TRUE(LogShows("Could not connect to serial : Device or resource busy")) << Log();
    Tell("hub 2 clear-commands");
    // Held by the command line, the hub is missing from discovery.
    const std::string held = Call("qdrm_discover", R"(["local"])");
    EXPECT_EQ(held.find("SIM00002"), std::string::npos) << held;

    telnet->HalfClose();
    EXPECT_TRUE(telnet->WaitForClose());
    EXPECT_TRUE(Eventually([&] { return TellAll("hub 2 commands").find("state\n") != std::string::npos; }))
        << opened;
    EXPECT_EQ(Openers(m_ports[1]), 1);
    const std::string discovered = Call("qdrm_discover", R"(["local"])");
    EXPECT_NE(discovered.find("SIM00002"), std::string::npos) << discovered;
}

// Plain TCP viewers get their pages up to the cap; all of them younger than the grace, a
// newcomer past the cap is refused.
TEST_F(ConsoleService, PlainViewersUpToTheCapGetTheirPagesAndOneMoreIsRefused) {
    std::vector<std::unique_ptr<ConsoleClient>> viewers;
    for (int i = 0; i < 32; ++i) {
        viewers.push_back(std::make_unique<ConsoleClient>(m_consolePort));
        ASSERT_TRUE(viewers.back()->WaitFor("Discovered Hubs:")) << i;
    }
    ConsoleClient newcomer(m_consolePort);
    EXPECT_TRUE(newcomer.WaitForClose());
    EXPECT_EQ(newcomer.Received(), "The status console has too many sessions open; try again later.\r\n");
}

TEST_F(ConsoleService, AnUnpluggedHubIsMissingWithoutPortLines) {
    ASSERT_TRUE(LogShows("Auto discovered devices:")) << Log();
    EXPECT_EQ(Tell("unplug 3").substr(0, 2), "ok");
    auto telnet = Telnet();
    telnet->Send(" ");
    ASSERT_TRUE(telnet->WaitFor("(SIM00003) [\x1b[93mMISSING\x1b[39m]")) << telnet->Received();
    // Its line is the section's last: no port lines follow it.
    const std::string& page = telnet->Received();
    const std::size_t row = page.rfind("1H", page.rfind("MISSING"));
    ASSERT_NE(row, std::string::npos);
    EXPECT_EQ(page.substr(row + 2, 4), "\xE2\x94\x94 ") << page.substr(row, 200);
}

// With an adb server that knows the phone, which names itself with a title change and
// gives a serial number that clears the screen.
class ConsoleWithPhone : public ConsoleService {
protected:
    void SetUp() override {
        m_adb.On("host:devices", {FakeAdbServer::Okay("PHONE1\tdevice\n")});
        m_adb.AddDevice("PHONE1");
        m_adb.Shell("PHONE1", "dumpsys battery", "Current Battery Service state:\n  status: 2\n  level: 64\n");
        m_adb.Shell("PHONE1", "getprop", "[ro.serialno]: [\x1b[2JSER]\n");
        m_adb.Shell("PHONE1", "dumpsys bluetooth_manager | grep \"name:\"", "  name: \x1b]2;PWNED\x07Pixel\n");
        m_settings = R"({"battery-adb-server": "127.0.0.1:)" + std::to_string(m_adb.Port()) + R"("})";
        ConsoleService::SetUp();
    }

    FakeAdbServer m_adb;
};

// The device's strings on the hub's port line and in the USB tree, and the phone's name
// among the batteries, reach the terminal escaped, as the log writes them.
TEST_F(ConsoleWithPhone, ADevicesStringsReachTheTerminalEscapedOnEveryPage) {
    ASSERT_TRUE(LogShows("Auto discovered devices:")) << Log();
    ASSERT_EQ(Tell(std::string("attach 1 3 1234 5678 ") + kEvilSerial + " " + kEvilProduct), "ok");
    ASSERT_EQ(Tell(std::string("attach 2 4 android 18d1 4ee7 PHONE1 ") + kEvilProduct), "ok");
    auto telnet = WholePage();
    const std::string shown = std::string(kShownProduct) + " (" + kShownSerial;
    // The hub's port line: no maker, then the product and the serial number.
    EXPECT_TRUE(telnet->WaitFor("]  " + shown + ")", 60s)) << telnet->Received();
    EXPECT_TRUE(telnet->WaitFor(std::string("]  ") + kShownProduct + " (PHONE1)")) << telnet->Received();
    // The tree's lines of the devices, after their speed.
    EXPECT_TRUE(telnet->WaitFor(") " + shown)) << telnet->Received();
    EXPECT_TRUE(telnet->WaitFor(std::string(") ") + kShownProduct + " (PHONE1")) << telnet->Received();
    // The phone's battery line, with the serial number and the name the phone gave.
    EXPECT_TRUE(telnet->WaitFor(R"(: \e[2JSER \e]2;PWNED\x07Pixel @ 64%)", 60s)) << telnet->Received();
    ExpectNoDeviceBytes(telnet->Received());
    ExpectNoDeviceBytes(Log());
}

// The service reports to the test cloud, which fails its list of devices and answers
// every device of the first hub with "not found".
class ConsoleCloud : public ConsoleService {
protected:
    void SetUp() override {
        ASSERT_TRUE(m_cloud.Ready()) << m_cloud.Output();
        // The service's TLS client trusts the test cloud's authority.
        m_environment.push_back("SSL_CERT_FILE=" + m_cloud.CaFile());
        std::filesystem::create_directories(Bin());
        m_folder.Write(Bin() / "organisation.json", "{" + m_cloud.Entry("org1") + "}");
        m_cloud.Rules(R"([
            {"method": "GET", "path": "/api/hardware/v1/devices", "status": 503,
             "body": {"error": {"code": 503, "message": "Device inventory is being rebuilt"}}},
            {"method": "POST", "path": "/api/hardware/v1/hubs/SIM00001/device", "status": 404,
             "body": {"error": {"code": 404, "message": "Resource Not Found"}}}])");
        m_hubs = 2;
        ConsoleService::SetUp();
    }
    bool CloudSaw(const std::string& line, std::size_t count = 1) {
        return Eventually([&] {
            const auto lines = m_cloud.ApiLines();
            return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), line)) >= count;
        }, 60s);
    }

    TempFolder m_cloudFolder;
    TestCloud m_cloud{m_cloudFolder.Path()};
};

TEST_F(ConsoleCloud, TelnetShowsThePostedHubsTheCloudsErrorAndAPendingDevice) {
    ASSERT_TRUE(CloudSaw("POST /api/hardware/v1/hub", 2)) << Log();
    ASSERT_TRUE(CloudSaw("POST /api/hardware/v1/service")) << Log();
    EXPECT_EQ(Tell("attach 1 3 0781 5581 DRIVE1 Cruzer"), "ok");
    // The cloud has refused the drive: it waits in the queue.
    ASSERT_TRUE(CloudSaw("POST /api/hardware/v1/hubs/SIM00001/device")) << Log();

    const std::string output = Expect("cloud-sections.exp", {Control().string()});
    EXPECT_NE(output.find("\nPASSED"), std::string::npos)
        << output.substr(output.size() - std::min<std::size_t>(output.size(), 3000));
}

// A device waiting for the cloud (its hub unknown there) and one posted reach the cloud
// sections escaped.
TEST_F(ConsoleCloud, ADevicesStringsReachTheCloudSectionsEscaped) {
    ASSERT_TRUE(CloudSaw("POST /api/hardware/v1/hub", 2)) << Log();
    ASSERT_EQ(Tell(std::string("attach 1 3 1234 5678 ") + kEvilSerial + " " + kEvilProduct), "ok");
    ASSERT_EQ(Tell(std::string("attach 2 3 1234 5678 ") + kEvilSerial + "2 " + kEvilProduct), "ok");
    ASSERT_TRUE(CloudSaw("POST /api/hardware/v1/hubs/SIM00001/device")) << Log();
    ASSERT_TRUE(CloudSaw("POST /api/hardware/v1/hubs/SIM00002/device")) << Log();
    auto telnet = WholePage();
    // Pending: organisation, no maker, product, serial number.
    EXPECT_TRUE(telnet->WaitFor(std::string("org1:  ") + kShownProduct + " " + kShownSerial + " \x1b[92mUpdate", 60s))
        << telnet->Received();
    // Posted: its serial number first, then what it was posted as.
    EXPECT_TRUE(telnet->WaitFor(std::string("  ") + kShownSerial + "2 ", 60s)) << telnet->Received();
    ExpectNoDeviceBytes(telnet->Received());
    // The log, which an operator reads on a terminal too, says what was posted escaped.
    EXPECT_TRUE(LogShows(std::string("New device found : [1234:5678]  ") + kShownProduct + " (" + kShownSerial + ")"))
        << Log();
    ExpectNoDeviceBytes(Log());
}

}  // namespace
}  // namespace qdrm::test
