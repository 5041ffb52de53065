// The real service against a rack of simulated hubs: it finds them by itself, saves
// their snapshots, marks an unplugged one missing, takes the same hub back when it
// returns, and shows a hub whose port closed under its node as unresponsive.
#include <signal.h>

#include <set>
#include <sstream>
#include <thread>

#include "JsonRpcOverHttp.h"
#include "RackService.h"

namespace qdrm::test {
namespace {

using SimulatedRackService = RackService;

TEST_F(SimulatedRackService, FindsTheRackKeepsItsHubsThroughUnplugAndReturnAndShowsADeadOne) {
    ASSERT_TRUE(LogShows("Auto discovered devices:")) << Log();
    for (std::size_t i = 0; i < 3; ++i) {
        const std::string serial = "SIM0000" + std::to_string(i + 1);
        ASSERT_TRUE(LogShows(Listed(serial.c_str(), m_ports[i], "\n"))) << Log();
        // The snapshot is written by a job of its own once the hub is read.
        const std::filesystem::path snapshot = Bin() / "cache" / ("hub-" + serial + ".dat");
        EXPECT_TRUE(Eventually([&] { return std::filesystem::exists(snapshot); })) << serial;
    }

    std::size_t from = Log().size();
    EXPECT_EQ(Tell("unplug 2").substr(0, 2), "ok");
    ASSERT_TRUE(LogShows(Listed("SIM00002", m_ports[1], " (MISSING)"), from)) << Log().substr(from);

    from = Log().size();
    const std::string answer = Tell("plug 2");
    ASSERT_EQ(answer.substr(0, 3), "ok ") << answer;
    const std::string newPort = answer.substr(3);
    ASSERT_TRUE(LogShows("Marked hub SIM00002 as reconnected", from)) << Log().substr(from);
    ASSERT_TRUE(LogShows(Listed("SIM00002", newPort, "\n"), from)) << Log().substr(from);
    // Three hubs were opened, and none again.
    EXPECT_EQ(Count(Log(), "CoreDiscovery::DeviceDiscovery() opening"), 3u);

    // The third hub's port closes while its node stays in the tree.
    from = Log().size();
    EXPECT_EQ(Tell("close 3"), "ok");
    ASSERT_TRUE(LogShows(Listed("SIM00003", m_ports[2], " (UNRESPONSIVE : "), from)) << Log().substr(from);
    ASSERT_TRUE(LogShows("Auto discovered unresponsive devices:", from));
}

// A start from the command line and a hot-plug storm, devices coming and going around the
// fixture watcher's quiet period, also while the service stops, leave no error line: the
// check-in has nothing to report, and a check handed to the pool is never asked to move.
TEST_F(SimulatedRackService, AStartFromTheCommandLineAndAHotPlugStormLogNoErrorLine) {
    ASSERT_TRUE(LogShows("Auto discovered devices:")) << Log();
    EXPECT_TRUE(LogShows("NOTIFY_SOCKET not set - Probably running on command line")) << Log();
    const auto storm = [this](int changes) {
        for (int i = 0; i < changes; ++i) {
            const std::string port = std::to_string(i % 6 + 1);
            const std::string hub = std::to_string(i % 3 + 1);
            const std::string line = (i / 6) % 2 == 0
                                         ? "attach " + hub + " " + port + " 1234 5678 S" + hub + port + " Gadget"
                                         : "detach " + hub + " " + port;
            EXPECT_EQ(Tell(line).substr(0, 2), "ok") << line;
            // Around the watcher's quiet period of 10 ms: some changes push its check back,
            // others come as it is handed to the pool.
            std::this_thread::sleep_for(std::chrono::milliseconds(i * 7 % 16));
        }
    };
    storm(600);
    std::size_t from = Log().size();
    EXPECT_EQ(Tell("attach 1 7 1234 5678 LAST Gadget"), "ok");
    EXPECT_TRUE(LogShows("LAST", from)) << "the last change was seen";

    m_service->Signal(SIGTERM);
    storm(60);
    EXPECT_EQ(ExitStatus(*m_service), 0) << m_service->Output();
    m_service.reset();
    const std::string log = Log();
    const std::size_t error = log.find("[ERROR]");
    EXPECT_EQ(error, std::string::npos) << log.substr(error - std::min<std::size_t>(error, 300), 600);
}

// A hub whose serial number clears the screen and retitles the window, with a drive on a
// port whose strings do the same and ring the bell, both there before the service starts:
// every line of the log, debug lines included, shows them escaped.
class RackOfTerminalEscapes : public RackService {
protected:
    RackOfTerminalEscapes() {
        m_hubs = 1;
        m_portsPerHub = 8;
        m_firstSerial = R"(\e[2J\e]0;PWNED\aSIM00001)";
        m_rackLinesFirst = {R"(attach 1 3 drive 1234 5678 EVIL\e[31m\a\x7F1 \e]2;PWNED\a\e[2JDrive\x7F)"};
        m_logSections = "*\n";
    }
};

TEST_F(RackOfTerminalEscapes, TheLogQuotesTheHubsAndTheDevicesTextsEscaped) {
    const std::string serial = R"(\e[2J\e]0;PWNED\x07SIM00001)";
    // The hub's identity keeps hub text that is not printable ASCII in a marked form.
    ASSERT_TRUE(LogShows(R"(> Velquor8S (<corrupted value '\e[2J\e]0;PWNED\x07SIM00001'>) on )")) << Log();
    // The port map, written when the hub was opened, names the hub and the drive escaped.
    ASSERT_TRUE(LogShows("Port mappings on " + serial + " are:")) << Log();
    EXPECT_TRUE(LogShows(R"(Port :  \e]2;PWNED\x07\e[2JDrive\x7F EVIL\e[31m\x07\x7F1)")) << Log();
    // A client opens the hub by its serial number, as the hub gave it.
    const std::string handle =
        JsonRpcResult(m_port, "qdrm_connection_open", R"(["\u001b[2J\u001b]0;PWNED\u0007SIM00001"])");
    ASSERT_TRUE(!handle.empty() && handle.find_first_not_of("0123456789") == std::string::npos) << handle;
    EXPECT_TRUE(LogShows("qdrm_connection_open(" + serial + ", local) - opened")) << Log();
    m_service->Signal(SIGTERM);
    EXPECT_EQ(ExitStatus(*m_service), 0) << m_service->Output();
    m_service.reset();
    const std::string log = Log();
    for (const char raw : {'\x1B', '\x07', '\x7F'}) {
        const std::size_t at = log.find(raw);
        EXPECT_EQ(at, std::string::npos) << testing::PrintToString(std::string(1, raw)) << " in "
                                         << testing::PrintToString(
                                                log.substr(at - std::min<std::size_t>(at, 300), 400));
    }
}

// The same drive plugged in and out while the service runs: the work each change starts
// (named after the device) and every line about it show its strings escaped too.
class RackWithAHotPluggedEscapingDrive : public RackService {
protected:
    RackWithAHotPluggedEscapingDrive() {
        m_hubs = 1;
        m_portsPerHub = 8;
        m_logSections = "*\n";
    }
};

TEST_F(RackWithAHotPluggedEscapingDrive, TheLogQuotesItsStringsEscaped) {
    ASSERT_TRUE(LogShows("Port mappings on SIM00001 are:")) << Log();
    std::size_t from = Log().size();
    ASSERT_EQ(Tell(R"(attach 1 3 drive 1234 5678 EVIL\e[31m\a1 \e]2;PWNED\a\e[2JDrive)"), "ok");
    ASSERT_TRUE(LogShows("EVIL\\e[31m", from)) << Log().substr(from);
    from = Log().size();
    ASSERT_EQ(Tell("detach 1 3"), "ok");
    ASSERT_TRUE(LogShows("USBTree: Notify REMOVE", from)) << Log().substr(from);
    m_service->Signal(SIGTERM);
    EXPECT_EQ(ExitStatus(*m_service), 0) << m_service->Output();
    m_service.reset();
    // Each line (it starts with its source file and line) that holds a raw ESC or BEL.
    std::set<std::string> raw;
    std::istringstream lines(Log());
    for (std::string line; std::getline(lines, line);)
        if (line.find_first_of("\x1B\x07") != std::string::npos) {
            const std::size_t message = line.find("] ", line.find("]["));
            raw.insert(line.substr(0, line.find(' ')) + " " +
                       (message == std::string::npos ? line : line.substr(message + 2)).substr(0, 120));
        }
    EXPECT_TRUE(raw.empty()) << testing::PrintToString(raw);
}

// A client's long text (a serial number of 3,000 control bytes) is quoted in the log cut
// to a few hundred bytes, whichever method takes it: no line grows with it.
TEST_F(RackWithAHotPluggedEscapingDrive, ALongClientTextIsQuotedCut) {
    ASSERT_TRUE(LogShows("Port mappings on SIM00001 are:")) << Log();
    std::string serial;
    for (int i = 0; i < 3000; ++i) serial += "\\u001b";
    const std::size_t from = Log().size();
    for (const char* method : {"qdrm_connection_open", "qdrm_discover_id_to_os_reference"})
        JsonRpcResult(m_port, method, "[\"" + serial + "\"]");
    m_service->Signal(SIGTERM);
    EXPECT_EQ(ExitStatus(*m_service), 0) << m_service->Output();
    m_service.reset();
    std::istringstream lines(Log().substr(from));
    std::size_t longest = 0;
    std::string where;
    for (std::string line; std::getline(lines, line);)
        if (line.size() > longest) longest = line.size(), where = line.substr(0, 200);
    EXPECT_NE(Log().find("qdrm_discover_id_to_os_reference(\\e\\e", from), std::string::npos) << "it was asked";
    EXPECT_LT(longest, 4096u) << where;
}

}  // namespace
}  // namespace qdrm::test
